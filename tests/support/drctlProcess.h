#pragma once
// drctl run as a person runs it: the program itself as a child process, its standard streams on
// pipes, against a simulated Hub on loopback. DRCTL_PROGRAM names the program; the simulator's
// program is run the same way.

#include <hubsim/hub.h>

#include <support/tempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TestSupport {

using SteadyClock = std::chrono::steady_clock;

// How long the program may take to show what a step should make it show.
constexpr auto kDrctlPatience = std::chrono::seconds(30);

// One pipe end of the child, read line by line until a deadline.
class LineReader {
public:
   explicit LineReader(int fd) : _fd(fd) {}
   ~LineReader() { close(_fd); }
   LineReader(const LineReader&) = delete;
   LineReader& operator=(const LineReader&) = delete;

   // The next line, or false when the deadline passed or the child closed its end first.
   bool Next(SteadyClock::time_point deadline, std::string& line)
   {
      for (;;) {
         const size_t end = _buffer.find('\n');
         if (end != std::string::npos) {
            line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return true;
         }
         if (!Fill(deadline)) {
            return false;
         }
      }
   }

   // Reads until a line holds text; what was read on the way is kept in seen.
   bool Until(const std::string& text, std::string& seen)
   {
      const SteadyClock::time_point deadline = SteadyClock::now() + kDrctlPatience;
      std::string line;
      while (Next(deadline, line)) {
         seen += line + "\n";
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // Everything up to the child's closing its end (or the deadline).
   std::string Rest(SteadyClock::time_point deadline)
   {
      while (Fill(deadline)) {
      }
      return std::move(_buffer);
   }

private:
   // False at the deadline or at the end of the pipe.
   bool Fill(SteadyClock::time_point deadline)
   {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      pollfd ready = {_fd, POLLIN, 0};
      if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
         return false;
      }
      char chunk[4096];
      const ssize_t got = read(_fd, chunk, sizeof chunk);
      if (got <= 0) {
         return false;
      }
      _buffer.append(chunk, static_cast<size_t>(got));
      return true;
   }

   const int _fd;
   std::string _buffer;
};

// What a run that ended left.
struct DrctlOutcome {
   int exitCode = -1;
   std::string out;
   std::string err;
};

// err without the line drctl writes once a connection has taken a second, which a loaded machine
// may reach: "drctl: connecting to WHERE...".
inline std::string WithoutConnectingNotice(const std::string& err)
{
   const size_t end = err.find('\n');
   if (err.starts_with("drctl: connecting to ") && end != std::string::npos && err.compare(end - 3, 3, "...") == 0) {
      return err.substr(end + 1);
   }
   return err;
}

class DrctlProcess {
public:
   // terminal, when given, is the child's standard input instead of a pipe.
   explicit DrctlProcess(const std::vector<std::string>& arguments, int terminal = -1)
      : DrctlProcess(DRCTL_PROGRAM, arguments, terminal)
   {
   }

   // Another of the project's programs, run the same way.
   DrctlProcess(const std::string& program, const std::vector<std::string>& arguments, int terminal = -1)
   {
      int in[2], out[2], err[2];
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, terminal >= 0 ? terminal : in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      std::vector<std::string> words = {program};
      words.insert(words.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& word : words) {
         argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      EXPECT_EQ(posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(in[0]);
      close(out[1]);
      close(err[1]);
      _input = in[1];
      _out = std::make_unique<LineReader>(out[0]);
      _err = std::make_unique<LineReader>(err[0]);
   }

   ~DrctlProcess()
   {
      if (_pid > 0) {
         kill(_pid, SIGKILL);
         Wait();
      }
      CloseInput();
   }

   DrctlProcess(const DrctlProcess&) = delete;
   DrctlProcess& operator=(const DrctlProcess&) = delete;

   void Type(const std::string& text)
   {
      EXPECT_EQ(write(_input, text.data(), text.size()), ssize_t(text.size()));
   }
   void CloseInput()
   {
      if (_input >= 0) {
         close(_input);
         _input = -1;
      }
   }
   LineReader& Out() { return *_out; }
   LineReader& Err() { return *_err; }
   void Interrupt() { kill(_pid, SIGINT); }
   pid_t Pid() const { return _pid; }

   // The exit code (128 + signal for a killed program).
   int Wait()
   {
      int status = 0;
      EXPECT_EQ(waitpid(_pid, &status, 0), _pid);
      _pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   }

   // Waits for the end of a program that ends by itself. The error output is read after the
   // output: it is a line or two, never enough to fill its pipe.
   DrctlOutcome Finish()
   {
      CloseInput();
      const SteadyClock::time_point deadline = SteadyClock::now() + kDrctlPatience;
      DrctlOutcome outcome;
      outcome.out = _out->Rest(deadline);
      outcome.err = _err->Rest(deadline);
      outcome.exitCode = Wait();
      return outcome;
   }

private:
   pid_t _pid = -1;
   int _input = -1;
   std::unique_ptr<LineReader> _out;
   std::unique_ptr<LineReader> _err;
};

// A simulated Hub on loopback with the user alice, and drctl's hub commands pointed at it.
class DrctlHubTest : public ::testing::Test {
protected:
   explicit DrctlHubTest(const std::string& fixtureJson = std::string()) : _hub(Options(fixtureJson)) { _hub.Start(); }

   static HubSim::HubOptions Options(const std::string& fixtureJson)
   {
      HubSim::HubOptions options;
      options.users = {{"alice", "wonderland"}};
      options.fixtureJson = fixtureJson;
      return options;
   }

   // drctl hub <words> as alice, her password typed on standard input.
   std::unique_ptr<DrctlProcess> StartHubCommand(const std::vector<std::string>& words)
   {
      std::vector<std::string> arguments = {"--config", _scratch.File("none.xml"), "hub"};
      arguments.insert(arguments.end(), words.begin(), words.end());
      arguments.insert(arguments.end(), {"--url", "https://127.0.0.1:" + std::to_string(_hub.GetFrontPort()),
                                         "--thumbprint", _hub.GetThumbprint(), "--user", "alice"});
      auto drctl = std::make_unique<DrctlProcess>(arguments);
      drctl->Type("wonderland\n");
      drctl->CloseInput();
      return drctl;
   }

   DrctlOutcome RunHubCommand(const std::vector<std::string>& words) { return StartHubCommand(words)->Finish(); }

   HubSim::Hub _hub;
   TempDir _scratch;
};

} // namespace TestSupport
