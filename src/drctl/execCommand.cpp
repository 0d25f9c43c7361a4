#include "execCommand.h"
#include "helpText.h"
#include "wakePipe.h"

#include <common/sysCommand/sysCommandBase.h>
#include <common/sysCommand/sysCommandExecutor.h>

#include <basalt/clock.h>
#include <basalt/exception.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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

// The exit status of a run that ran out of time, as the shell's timeout tools give it.
constexpr int kTimedOutStatus = 124;

struct ExecOptions {
   int timeoutSeconds = -1;
   std::string inputFile;
   bool merge = false;
   unsigned maxOutput = DefaultMaxOutput;
   std::vector<std::string> environment; // NAME=VALUE, set over drctl's own
   std::string directory;
   std::vector<std::string> command;
};

bool ParseNumber(const std::string& text, unsigned long& value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
      return false;
   }
   value = std::stoul(text);
   return true;
}

// Takes option's value; empty when it is sound, else what is wrong with it.
std::string TakeValue(const std::string& option, const std::string& value, ExecOptions& options)
{
   unsigned long number = 0;
   if (option == "--input") {
      options.inputFile = value;
   } else if (option == "--cwd") {
      options.directory = value;
   } else if (option == "--env") {
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
         return "--env takes NAME=VALUE, not '" + value + "'";
      }
      options.environment.push_back(value);
   } else if (!ParseNumber(value, number)) {
      return option + " takes a whole number, not '" + value + "'";
   } else if (option == "--timeout") {
      options.timeoutSeconds = static_cast<int>(number);
   } else {
      options.maxOutput = static_cast<unsigned>(number);
   }
   return std::string();
}

// Empty when the command line is sound, else what is wrong with it.
std::string Parse(const std::vector<std::string>& arguments, ExecOptions& options)
{
   static const std::set<std::string> valued = {"--input", "--cwd", "--env", "--timeout", "--max-output"};
   size_t i = 0;
   for (; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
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
      if (valued.count(argument) == 0) {
         return "unknown option " + argument;
      }
      if (i + 1 == arguments.size()) {
         return argument + " needs a value";
      }
      const std::string problem = TakeValue(argument, arguments[++i], options);
      if (!problem.empty()) {
         return problem;
      }
   }
   options.command.assign(arguments.begin() + static_cast<long>(i), arguments.end());
   return options.command.empty() ? "no command to run" : std::string();
}

// Why path cannot be what is asked of it (a readable file, or a directory to work in); empty when
// it can.
std::string Unusable(const std::string& path, bool directory)
{
   struct stat status = {};
   if (::stat(path.c_str(), &status) != 0) {
      return std::strerror(errno);
   }
   if (S_ISDIR(status.st_mode) != directory) {
      return directory ? "not a directory" : "a directory";
   }
   if (::access(path.c_str(), directory ? X_OK : R_OK) != 0) {
      return std::strerror(errno);
   }
   return std::string();
}

// The input for the command, or false after saying why there is none.
bool ReadInput(const std::string& file, std::string& input)
{
   if (file == "-") {
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      return true;
   }
   std::string problem = file.empty() ? std::string() : Unusable(file, false);
   std::ifstream in;
   if (!file.empty() && problem.empty()) {
      in.open(file, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      input = content.str();
      problem = in.bad() ? "cannot read it" : problem;
   }
   if (!problem.empty()) {
      std::fprintf(stderr, "drctl: exec: the input file '%s': %s\n", file.c_str(), problem.c_str());
      return false;
   }
   return true;
}

// drctl's environment with --env's settings over it.
std::vector<std::string> Environment(Dr::SysCommandBase& command, const std::vector<std::string>& settings)
{
   std::vector<std::string> environment = command.GetEnvironment();
   for (const std::string& setting : settings) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(environment, [&](const std::string& entry) { return entry.rfind(name, 0) == 0; });
      environment.push_back(setting);
   }
   return environment;
}

// The kept output as text, or as the bytes it is when its ends are not UTF-8. Returns how many
// bytes of it were not printed.
uint64_t Print(FILE* out, Dr::SysCommandExecutor& executor, bool error)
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
   return (error ? executor.GetDroppedStdErr() : executor.GetDroppedStdOut()) + raw.size() - text.size();
}

void PrintOutputs(Dr::SysCommandExecutor& executor, const ExecOptions& options)
{
   const uint64_t dropped[] = {Print(stdout, executor, false), Print(stderr, executor, true)};
   const char* names[] = {"output", "error output"};
   for (size_t i = 0; i < std::size(dropped); ++i) {
      if (dropped[i] != 0) {
         std::fprintf(stderr, "drctl: %llu bytes of the %s were dropped to keep its last %u (--max-output)\n",
                      static_cast<unsigned long long>(dropped[i]), names[i], options.maxOutput);
      }
   }
}

// Says how the run failed; returns the exit code when that decides it, else -1.
int ReportRunFailure(const Basalt::Exception& failure, const ExecOptions& options)
{
   if (dynamic_cast<const Basalt::TimeoutException*>(&failure) != nullptr) {
      std::fprintf(stderr, "drctl: timed out after %d s; the command was killed with all it started\n",
                   options.timeoutSeconds);
      return kTimedOutStatus;
   }
   const auto* system = dynamic_cast<const Basalt::SystemException*>(&failure);
   if (system != nullptr && system->GetErrorCode() == EPIPE) {
      std::fprintf(stderr, "drctl: the command did not read all of its input\n");
   } else {
      std::fprintf(stderr, "drctl: the run failed: %s\n", failure.what());
   }
   return -1;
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
   const std::string problem = Parse(arguments, options);
   if (!problem.empty()) {
      return PrintUsage("exec", "exec: " + problem);
   }
   std::string input;
   if (!ReadInput(options.inputFile, input)) {
      return 1;
   }
   const std::string unusable = options.directory.empty() ? std::string() : Unusable(options.directory, true);
   if (!unusable.empty()) {
      std::fprintf(stderr, "drctl: exec: --cwd '%s': %s\n", options.directory.c_str(), unusable.c_str());
      return 1;
   }
   Basalt::Ref<Dr::SysCommandBase> command;
   Dr::CreateSysCommand(command);
   command->SetCommand(options.command.front());
   command->SetArguments({options.command.begin() + 1, options.command.end()});
   command->SetEnvironment(Environment(*command, options.environment));
   if (!options.directory.empty()) {
      command->SetWorkingDirectory(options.directory);
   }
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
   PrintOutputs(executor, options);
   if (interrupt != 0) {
      std::fprintf(stderr, "drctl: interrupted; the command was stopped\n");
      return 128 + interrupt;
   }
   if (const Basalt::Exception* failure = executor.GetError()) {
      const int decided = ReportRunFailure(*failure, options);
      // A failed run killed the command: its status comes once it is gone.
      command->WaitForExit(KilledExitWaitSeconds);
      if (decided >= 0) {
         return decided;
      }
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
