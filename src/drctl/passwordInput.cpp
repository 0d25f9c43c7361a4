#include "passwordInput.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iterator>
#include <iostream>

namespace DrCtl {

namespace {

// What a signal handler needs to give the terminal its echo back: it cannot reach the object.
termios sSavedTerminal{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction sPrevious[std::size(kEndingSignals)];

// Async-signal-safe: restores the terminal, then ends the program as the signal would have.
void RestoreAndReraise(int signo)
{
   ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sSavedTerminal);
   [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
   struct sigaction fallback = {};
   fallback.sa_handler = SIG_DFL;
   sigemptyset(&fallback.sa_mask);
   ::sigaction(signo, &fallback, nullptr);
   ::raise(signo);
}

// Turns terminal echo off for its lifetime when standard input is a terminal; a signal that ends
// the program meanwhile turns it back on first.
class NoEcho {
public:
   explicit NoEcho(const char* prompt) : _active(::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &_saved) == 0)
   {
      if (!_active) {
         return;
      }
      sSavedTerminal = _saved;
      struct sigaction restore = {};
      restore.sa_handler = RestoreAndReraise;
      sigfillset(&restore.sa_mask);
      for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
         // A signal ignored (as under nohup) stays ignored.
         ::sigaction(kEndingSignals[i], nullptr, &sPrevious[i]);
         if (sPrevious[i].sa_handler != SIG_IGN) {
            ::sigaction(kEndingSignals[i], &restore, nullptr);
         }
      }
      termios quiet = _saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
      std::fprintf(stderr, "%s", prompt);
   }
   ~NoEcho()
   {
      if (!_active) {
         return;
      }
      // The terminal first: a signal between the two steps still finds the handler to restore it.
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
      for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
         ::sigaction(kEndingSignals[i], &sPrevious[i], nullptr);
      }
      std::fprintf(stderr, "\n");
   }
   NoEcho(const NoEcho&) = delete;
   NoEcho& operator=(const NoEcho&) = delete;

private:
   termios _saved{};
   const bool _active;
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
