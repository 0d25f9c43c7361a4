// drctl hub watch as a person runs it: the program itself, against a simulated Hub on loopback.

#include <hubsim/hub.h>

#include <support/tempDir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long the program may take to show what a step should make it show.
constexpr auto kPatience = std::chrono::seconds(30);

// One pipe end of the child, read line by line until a deadline.
class LineReader {
public:
   explicit LineReader(int fd) : _fd(fd) {}
   ~LineReader() { close(_fd); }

   // The next line, or false when the deadline passed or the child closed its end first.
   bool Next(Clock::time_point deadline, std::string& line)
   {
      for (;;) {
         const size_t end = _buffer.find('\n');
         if (end != std::string::npos) {
            line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return true;
         }
         const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
      }
   }

   // Reads until a line holds text; what was read on the way is kept in seen.
   bool Until(const std::string& text, std::string& seen)
   {
      const Clock::time_point deadline = Clock::now() + kPatience;
      std::string line;
      while (Next(deadline, line)) {
         seen += line + "\n";
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

private:
   const int _fd;
   std::string _buffer;
};

// drctl run with arguments, its standard streams on pipes.
class Drctl {
public:
   explicit Drctl(const std::vector<std::string>& arguments)
   {
      int in[2], out[2], err[2];
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      std::vector<std::string> words = {DRCTL_PROGRAM};
      words.insert(words.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& word : words) {
         argv.push_back(word.data());
      }
      argv.push_back(nullptr);
      EXPECT_EQ(posix_spawn(&_pid, DRCTL_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(in[0]);
      close(out[1]);
      close(err[1]);
      _input = in[1];
      _out = std::make_unique<LineReader>(out[0]);
      _err = std::make_unique<LineReader>(err[0]);
   }

   ~Drctl()
   {
      if (_pid > 0) {
         kill(_pid, SIGKILL);
         Wait();
      }
      CloseInput();
   }

   void Type(const std::string& text) { EXPECT_EQ(write(_input, text.data(), text.size()), ssize_t(text.size())); }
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

   // The exit code (128 + signal for a killed program).
   int Wait()
   {
      int status = 0;
      EXPECT_EQ(waitpid(_pid, &status, 0), _pid);
      _pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   }

private:
   pid_t _pid = -1;
   int _input = -1;
   std::unique_ptr<LineReader> _out;
   std::unique_ptr<LineReader> _err;
};

class DrctlWatchTest : public ::testing::Test {
protected:
   DrctlWatchTest() : _hub(Options()) { _hub.Start(); }

   static HubSim::HubOptions Options()
   {
      HubSim::HubOptions options;
      options.users = {{"alice", "wonderland"}};
      return options;
   }

   // drctl hub watch as alice (password typed on standard input) with the words after it.
   std::unique_ptr<Drctl> Watch(const std::vector<std::string>& words)
   {
      std::vector<std::string> arguments = {"--config",   _scratch.File("none.xml"),
                                            "hub",        "watch",
                                            "--url",      "https://127.0.0.1:" + std::to_string(_hub.GetFrontPort()),
                                            "--thumbprint", _hub.GetThumbprint(),
                                            "--user",     "alice"};
      arguments.insert(arguments.end(), words.begin(), words.end());
      auto drctl = std::make_unique<Drctl>(arguments);
      drctl->Type("wonderland\n");
      drctl->CloseInput();
      return drctl;
   }

   HubSim::Hub _hub;
   TestSupport::TempDir _scratch;
};

// What one printed line says of a change, in either output form.
struct PrintedChange {
   bool parsed = false;
   std::string object, path, value;
};

PrintedChange ReadText(const std::string& line)
{
   // "<time> <object> <path> = <json value>"
   PrintedChange change;
   const size_t first = line.find(' ');
   const size_t second = line.find(' ', first + 1);
   const size_t equals = line.find(" = ", second + 1);
   if (first == std::string::npos || second == std::string::npos || equals == std::string::npos) {
      return change;
   }
   change.object = line.substr(first + 1, second - first - 1);
   change.path = line.substr(second + 1, equals - second - 1);
   change.value = line.substr(equals + 3);
   change.parsed = true;
   return change;
}

PrintedChange ReadJson(const std::string& line)
{
   PrintedChange change;
   const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
   if (parsed.is_object() && parsed.contains("path") && parsed.value("op", "") == "assign") {
      change.object = parsed.value("object", "");
      change.path = parsed.value("path", "");
      change.value = parsed["value"].dump();
      change.parsed = !parsed.value("time", "").empty();
   }
   return change;
}

struct OutputForm {
   const char* name;
   std::vector<std::string> flags;
   PrintedChange (*read)(const std::string&);
};

void PrintTo(const OutputForm& form, std::ostream* out)
{
   *out << form.name;
}

class DrctlWatchFormTest : public DrctlWatchTest, public ::testing::WithParamInterface<OutputForm> {
protected:
   // Reads lines until one shows value; fails on a line that shows another change.
   void ExpectChange(Drctl& drctl, const std::string& value)
   {
      std::string line;
      ASSERT_TRUE(drctl.Out().Next(Clock::now() + kPatience, line)) << "no line showing " << value;
      const PrintedChange change = GetParam().read(line);
      ASSERT_TRUE(change.parsed) << line;
      EXPECT_EQ(change.object, "cairn.HostSystem:host-11");
      EXPECT_EQ(change.path, "runtime.connectionState");
      EXPECT_EQ(change.value, value) << line;
   }
};

TEST_P(DrctlWatchFormTest, PrintsChangesAsTheyComeAndGoesOnAfterTheLinkDrops)
{
   std::vector<std::string> words = GetParam().flags;
   words.insert(words.end(), {"HostSystem:host-11", "runtime.connectionState"});
   std::unique_ptr<Drctl> drctl = Watch(words);

   ExpectChange(*drctl, "\"connected\""); // the value when the watch begins
   _hub.SetProperty("host-11", "runtime.connectionState", "\"notResponding\"");
   ExpectChange(*drctl, "\"notResponding\"");

   _hub.DropConnections();
   std::string said;
   ASSERT_TRUE(drctl->Err().Until("logged in again", said)) << said;
   // One plain message each, no log lines.
   EXPECT_EQ(said, "drctl: lost the link to https://127.0.0.1:" + std::to_string(_hub.GetFrontPort()) +
                      "; logging in again\ndrctl: logged in again; watching\n");
   // The value it had when the link dropped is not shown again as a change.
   _hub.SetProperty("host-11", "runtime.connectionState", "\"disconnected\"");
   ExpectChange(*drctl, "\"disconnected\"");

   drctl->Interrupt();
   EXPECT_EQ(drctl->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, DrctlWatchFormTest,
                         ::testing::Values(OutputForm{"Text", {}, ReadText}, OutputForm{"Json", {"--json"}, ReadJson}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedWatch {
   const char* name;
   std::vector<std::string> words;
   int exitCode;
   const char* says;
};

void PrintTo(const RefusedWatch& watch, std::ostream* out)
{
   *out << watch.name;
}

class DrctlWatchRefusalTest : public DrctlWatchTest, public ::testing::WithParamInterface<RefusedWatch> {};

TEST_P(DrctlWatchRefusalTest, EndsWithOneMessage)
{
   std::unique_ptr<Drctl> drctl = Watch(GetParam().words);
   std::string said;
   EXPECT_TRUE(drctl->Err().Until(GetParam().says, said)) << said;
   EXPECT_EQ(drctl->Wait(), GetParam().exitCode);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, DrctlWatchRefusalTest,
   ::testing::Values(RefusedWatch{"NoSuchObject", {"HostSystem:host-99"}, 1, "has no object"},
                     RefusedWatch{"NoSuchProperty", {"HostSystem:host-11", "runtime.noSuchThing"}, 1, "InvalidProperty"},
                     RefusedWatch{"NotAnObject", {"host-11"}, 2, "is not a managed object"},
                     RefusedWatch{"UnknownType", {"Gizmo:host-11"}, 2, "is not a managed object"}),
   [](const auto& info) { return std::string(info.param.name); });

} // namespace
