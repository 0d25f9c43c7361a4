#include "passwordInput.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace DrCtl {

namespace {

// Turns terminal echo off for its lifetime when standard input is a terminal.
class NoEcho {
public:
   explicit NoEcho(const char* prompt) : _active(::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &_saved) == 0)
   {
      if (_active) {
         termios quiet = _saved;
         quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
         _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
         std::fprintf(stderr, "%s", prompt);
      }
   }
   ~NoEcho()
   {
      if (_active) {
         ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
         std::fprintf(stderr, "\n");
      }
   }
   NoEcho(const NoEcho&) = delete;
   NoEcho& operator=(const NoEcho&) = delete;

private:
   termios _saved{};
   bool _active;
};

} // namespace

bool ReadPassword(const char* prompt, std::string& password)
{
   NoEcho noEcho(prompt);
   if (!std::getline(std::cin, password) && password.empty()) {
      return false;
   }
   if (!password.empty() && password.back() == '\r') {
      password.pop_back();
   }
   return true;
}

void Wipe(std::string& text)
{
   text.assign(text.capacity(), '\0');
   text.clear();
}

} // namespace DrCtl
