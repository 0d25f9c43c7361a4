#include "execCommand.h"
#include "wakePipe.h"

#include <common/sysCommand/sysCommandBase.h>
#include <common/sysCommand/sysCommandExecutor.h>

#include <basalt/clock.h>
#include <basalt/exception.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

namespace DrCtl {

namespace {

constexpr unsigned DefaultMaxOutput = 1024 * 1024;
// How long to wait for a killed command to be gone before giving up on its status.
constexpr int KilledExitWaitSeconds = 10;
// How long an interrupted command has to clean up before it is killed.
constexpr int64_t InterruptGraceMicros = 5'000'000;
constexpr char kDone = 'd';
constexpr char kInterrupted = 'i';
constexpr char kTerminated = 't';
constexpr std::string_view kNotFound = "Command not found or is not executable";

struct ExecOptions {
   int timeoutSeconds = -1;
   std::string inputFile;
   bool merge = false;
   unsigned maxOutput = DefaultMaxOutput;
   std::vector<std::string> command;
};

int Usage()
{
   std::fprintf(stderr, "usage: drctl exec [--timeout S] [--input FILE] [--merge] [--max-output BYTES] -- COMMAND "
                        "ARGS...\n");
   return 2;
}

bool ParseNumber(const std::string& text, unsigned long& value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
      return false;
   }
   value = std::stoul(text);
   return true;
}

// False when the command line is malformed.
bool Parse(const std::vector<std::string>& arguments, ExecOptions& options)
{
   size_t i = 0;
   for (; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      unsigned long number = 0;
      if (argument == "--") {
         ++i;
         break;
      }
      if (argument == "--merge") {
         options.merge = true;
         continue;
      }
      if (argument.rfind("--", 0) != 0) {
         break; // the command itself
      }
      if (i + 1 == arguments.size()) {
         return false;
      }
      const std::string& value = arguments[++i];
      if (argument == "--input") {
         options.inputFile = value;
      } else if (argument == "--timeout" && ParseNumber(value, number)) {
         options.timeoutSeconds = static_cast<int>(number);
      } else if (argument == "--max-output" && ParseNumber(value, number)) {
         options.maxOutput = static_cast<unsigned>(number);
      } else {
         return false;
      }
   }
   options.command.assign(arguments.begin() + static_cast<long>(i), arguments.end());
   return !options.command.empty();
}

std::string ReadInput(const std::string& file)
{
   if (file.empty()) {
      return std::string();
   }
   if (file == "-") {
      return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
   }
   std::ifstream in(file, std::ios::binary);
   if (!in) {
      throw Basalt::IOException("Cannot read the input file '" + file + "'");
   }
   std::ostringstream content;
   content << in.rdbuf();
   return content.str();
}

// The kept output as text, or as the bytes it is when its ends are not UTF-8.
void Print(FILE* out, Dr::SysCommandExecutor& executor, bool error)
{
   std::vector<char> raw;
   error ? executor.GetRawStdErr(raw) : executor.GetRawStdOut(raw);
   std::string text;
   try {
      error ? executor.GetStdErr(text) : executor.GetStdOut(text);
   } catch (const Basalt::InvalidFormatStringException&) {
      text.assign(raw.begin(), raw.end());
   }
   std::fwrite(text.data(), 1, text.size(), out);
   std::fflush(out);
}

// Runs the command to its end and returns the signal that interrupted drctl, or 0. The command has
// a process group of its own, which a terminal's Ctrl-C does not reach: drctl passes an interrupt
// on to it, and kills it when it is still there after the grace period or at a second interrupt.
int Run(Dr::SysCommandBase& command, Dr::SysCommandExecutor& executor, const ExecOptions& options,
        const std::string& input)
{
   const auto wake = std::make_shared<WakePipe>();
   wake->CatchInterrupts(kInterrupted, kTerminated);
   executor.Start([wake](Dr::SysCommandExecutor*) { wake->Post(kDone); }, input, options.merge,
                  options.timeoutSeconds);
   int signo = 0;
   int64_t deadline = -1;
   for (;;) {
      const std::string events = wake->WaitUntil(deadline);
      if (events.find(kDone) != std::string::npos) {
         return signo;
      }
      // Every event here is an interrupt, or the end of the grace period when there is none.
      size_t passedOn = 0;
      if (signo == 0) {
         signo = events.front() == kInterrupted ? SIGINT : SIGTERM;
         command.Interrupt(signo);
         deadline = Basalt::System::GetClock()->NowMicros() + InterruptGraceMicros;
         passedOn = 1;
      }
      if (events.size() > passedOn || events.empty()) {
         command.Kill();
         deadline = -1;
      }
   }
}

} // namespace

int RunExecCommand(const std::vector<std::string>& arguments)
{
   ExecOptions options;
   if (!Parse(arguments, options)) {
      return Usage();
   }
   const std::string input = ReadInput(options.inputFile);
   Basalt::Ref<Dr::SysCommandBase> command;
   Dr::CreateSysCommand(command);
   command->SetCommand(options.command.front());
   command->SetArguments({options.command.begin() + 1, options.command.end()});
   Dr::SysCommandExecutor executor(command.Get(), options.maxOutput);
   int interrupt = 0;
   try {
      interrupt = Run(*command, executor, options, input);
   } catch (const Basalt::Exception& e) {
      // The library words a program it cannot find for its log.
      const bool missing = std::string_view(e.what()).rfind(kNotFound, 0) == 0;
      std::fprintf(stderr, "drctl: cannot run '%s': %s\n", options.command.front().c_str(),
                   missing ? "not found, or not an executable file" : e.what());
      return 127;
   }
   Print(stdout, executor, false);
   Print(stderr, executor, true);
   if (interrupt != 0) {
      std::fprintf(stderr, "drctl: interrupted; the command was stopped\n");
      return 128 + interrupt;
   }
   if (const Basalt::Exception* failure = executor.GetError()) {
      std::fprintf(stderr, "drctl: failed: %s\n", failure->what());
      // A failed run killed the command: its status comes once it is gone.
      command->WaitForExit(KilledExitWaitSeconds);
   }
   int status = 0;
   if (!command->GetStatus(status)) {
      std::fprintf(stderr, "drctl: no exit status: %s\n", command->GetLastError().c_str());
      return 1;
   }
   std::fprintf(stderr, "drctl: exit status %d\n", status);
   return status;
}

} // namespace DrCtl
