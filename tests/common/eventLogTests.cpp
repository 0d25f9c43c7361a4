/*
 * Tests the event log functions. Dr::LogEvent formats printf-style, prefixes the source file's
 * base name and line, and picks a logger level from the event type: error 3, warning 4,
 * information 5, detail 6. A message past the 4 MB buffer is cut and preceded by a warning saying
 * so, and before Dr::InitEventLog nothing is logged at all. LogCapture gives each test a logger
 * whose writer keeps the lines and their levels. The registration tests swap the application
 * config for one whose eventLog/stateDir points into a temporary directory, and restore the old
 * config afterwards. Death tests run in a child process.
 */
#include <support/logCapture.h>
#include <support/readFile.h>
#include <support/tempDir.h>

#include <common/eventLog.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Basalt::Ref;
using Basalt::Service::Config;
using TestSupport::LogCapture;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using ::testing::ElementsAre;

// Size in bytes of the message buffer, its terminating zero included, used by the cut-off tests.
constexpr size_t FourMegabytes = 4 * 1024 * 1024;
// Exact text of the warning line logged ahead of a cut message.
const std::string CutOff = "The following log message exceeded 4 MB, and was cut off.";

// Runs in a fresh process, where no event log was initialised yet.
TEST(EventLogDeathTest, LogEventBeforeInitEventLogDoesNothing)
{
   // The threadsafe style re-runs the test binary for just this test, so the child starts with no
   // event log set up, even after other tests ran InitEventLog.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Type 3 would end the process once the log is initialised (see OtherEventTypesEndTheProcess).
   // Here the call returns quietly, so the type is never looked at before init. The exit code is 0
   // only if nothing was captured.
   EXPECT_EXIT(
      {
         LogCapture log;
         Dr::LogEvent(log.Logger(), Dr::EventError, 10, "file.cpp", "not written %d", 1);
         Dr::LogEvent(log.Logger(), 3, 11, "file.cpp", "not even checked");
         std::exit(log.Writer().Lines().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class EventLogTest : public ::testing::Test {
protected:
   // InitEventLog runs again before every test, with source name drtest.
   void SetUp() override { Dr::InitEventLog("drtest"); }
};

TEST_F(EventLogTest, LogsWithTheBaseNameAndLineAtTheLevelOfTheType)
{
   struct Case {
      int type;
      const char* file;
      int level;
      std::string message;
   };
   // The prefix is the base name with its last extension dropped. Forward slashes, backslashes and
   // a "d:" drive are all stripped, so "archive.tar.gz" gives archive.tar and "Makefile", with no
   // dot, stays whole.
   const Case cases[] = {
      {Dr::EventError, "src/common/hubConnection.cpp", 3, "[hubConnection,42] value 7 of x"},
      {Dr::EventWarning, "C:\\build\\src\\task.cpp", 4, "[task,42] value 7 of x"},
      {Dr::EventInformation, "d:relative.cc", 5, "[relative,42] value 7 of x"},
      {Dr::EventDetail, "archive.tar.gz", 6, "[archive.tar,42] value 7 of x"},
      {Dr::EventDetail, "Makefile", 6, "[Makefile,42] value 7 of x"},
   };
   for (const Case& c : cases) {
      LogCapture log;
      Dr::LogEvent(log.Logger(), c.type, 42, c.file, "value %d of %s", 7, "x");
      const auto lines = log.Writer().Lines();
      ASSERT_EQ(1u, lines.size()) << c.file;
      EXPECT_EQ(c.level, lines[0].level) << c.file;
      EXPECT_EQ(c.message, lines[0].message);
   }
}

TEST_F(EventLogTest, LineAboveTheLoggersLevelIsNotLogged)
{
   LogCapture log;
   // At level 3 only levels 3 and below pass, so the warning (4) is dropped and the error (3)
   // kept.
   log.Logger()->SetLevel(3);
   Dr::LogEvent(log.Logger(), Dr::EventWarning, 1, "a.cpp", "quiet");
   Dr::LogEvent(log.Logger(), Dr::EventError, 2, "a.cpp", "loud");
   EXPECT_EQ(log.Writer().Messages(), std::vector<std::string>{"[a,2] loud"});
}

TEST_F(EventLogTest, NullLoggerMeansTheDefaultLogger)
{
   // The writer goes on the shared default logger and is removed before the check, so later tests
   // do not write to it.
   Ref<TestSupport::MemoryWriter> writer(new TestSupport::MemoryWriter);
   Basalt::Service::GetDefaultLogger()->AddWriter(writer.Get());
   Dr::LogEvent(nullptr, Dr::EventError, 5, "b.cpp", "to the root");
   Basalt::Service::GetDefaultLogger()->RemoveWriter(writer.Get());
   EXPECT_TRUE(writer->Contains("[b,5] to the root", 3));
}

TEST_F(EventLogTest, MessagesBeyondFourMegabytesAreCutWithALineSayingSo)
{
   // The prefix is 8 characters long.
   const std::string prefix = "[big,1] ";
   struct Case {
      size_t messageLength;
      bool cut;
   };
   // The buffer holds 4 MB, its terminating zero included.
   for (const Case& c : {Case{FourMegabytes - 1 - prefix.size(), false}, Case{FourMegabytes - prefix.size(), true},
                         Case{FourMegabytes + 1000, true}, Case{5000, false}}) {
      LogCapture log;
      const std::string message(c.messageLength, 'm');
      Dr::LogEvent(log.Logger(), Dr::EventWarning, 1, "big.cpp", "%s", message.c_str());
      const auto lines = log.Writer().Lines();
      // A cut message gives two lines: first the cut-off warning at level 4, then the shortened
      // message.
      ASSERT_EQ(c.cut ? 2u : 1u, lines.size()) << c.messageLength;
      if (c.cut) {
         EXPECT_EQ(CutOff, lines[0].message);
         EXPECT_EQ(4, lines[0].level);
      }
      const std::string& logged = lines.back().message;
      // A cut line holds 4,194,303 characters, the whole buffer except its zero.
      EXPECT_EQ(c.cut ? FourMegabytes - 1 : prefix.size() + c.messageLength, logged.size());
      // What is kept is the start of the message, after the prefix.
      EXPECT_EQ(prefix + message.substr(0, logged.size() - prefix.size()), logged);
   }
}

TEST_F(EventLogTest, CutOffLineFollowsTheLoggersLevelToo)
{
   LogCapture log;
   // Level 3 drops both the level-4 cut-off warning and the warning message itself, so nothing is
   // written.
   log.Logger()->SetLevel(3);
   const std::string message(FourMegabytes, 'm');
   Dr::LogEvent(log.Logger(), Dr::EventWarning, 1, "big.cpp", "%s", message.c_str());
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST(EventLogDeathTest, OtherEventTypesEndTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Dr::InitEventLog("drtest");
   // Each of these values ends the process with a NOT_REACHED message naming the event log source.
   // The re-run child also calls InitEventLog first, so the type check is really reached.
   for (int type : {0, 3, 6, -1}) {
      EXPECT_DEATH(Dr::LogEvent(nullptr, type, 1, "x.cpp", "never"), "NOT_REACHED src/common/eventLog/eventLog:[0-9]+")
         << type;
   }
}

TEST(PrintfLogTest, LogAndWarningWriteOneLineOnTheDefaultLogger)
{
   Basalt::Service::Logger* root = Basalt::Service::GetDefaultLogger();
   // The root logger is shared with other tests, so its level is saved here and restored below.
   const int level = root->GetLevel();
   root->SetLevel(5);
   Ref<TestSupport::MemoryWriter> writer(new TestSupport::MemoryWriter);
   root->AddWriter(writer.Get());
   Dr::Log("plain %s %d\n", "line", 1);
   Dr::Warning("warned %s", "twice\n\n");
   root->RemoveWriter(writer.Get());
   root->SetLevel(level);
   const auto lines = writer->Lines();
   ASSERT_EQ(2u, lines.size());
   EXPECT_EQ(5, lines[0].level);
   EXPECT_EQ("plain line 1", lines[0].message);
   EXPECT_EQ(4, lines[1].level);
   EXPECT_EQ("warned twice\n", lines[1].message);
}

TEST(PrintfLogDeathTest, PanicLogsAndEndsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Panic writes its line on the root logger at panic level before the process ends.
   EXPECT_DEATH(Dr::Panic("gave up on %s\n", "everything"), "panic 'root' gave up on everything");
}

// Registrations go to a state directory of the test's own, named by the setting.
class RegisterEventLogTest : public ::testing::Test {
protected:
   // The current app config is saved into _previous. It is replaced by a config over a file in the
   // temporary directory, with eventLog/stateDir set, and TearDown puts the saved config back.
   void SetUp() override
   {
      Basalt::Service::GetApp()->GetConfig(_previous);
      Ref<Config> config(new Config(_dir.File("config.xml")));
      Ref<Config::View> view;
      config->GetView(view);
      view->SetString("eventLog/stateDir", _stateDir);
      Basalt::Service::GetApp()->SetConfig(config.Get());
   }
   void TearDown() override { Basalt::Service::GetApp()->SetConfig(_previous.Get()); }

   TempDir _dir;
   // The state directory lies two levels inside the temporary directory and is not made by SetUp;
   // registering creates it.
   const std::string _stateDir = _dir.File("state/eventlog");
   Ref<Config> _previous;
};

TEST_F(RegisterEventLogTest, RegisteringWritesTheSourceFileAndUnregisteringRemovesIt)
{
   ASSERT_TRUE(Dr::RegisterEventLog(true, "Tandrel DR"));
   const std::string content = ReadFile(_stateDir + "/Tandrel DR");
   // The registration file is named after the source and holds key=value lines: TypesSupported=7,
   // then EventMessageFile with an absolute path.
   EXPECT_THAT(content, ::testing::StartsWith("TypesSupported=7\nEventMessageFile=/"));
   // The library's own file, by its versioned name.
   EXPECT_THAT(content, ::testing::ContainsRegex("/libdrcommon\\.so[.0-9]*\n"));
   EXPECT_THAT(content, ::testing::EndsWith("\n"));

   // Registering an existing source succeeds again. Unregistering deletes the file, and a second
   // unregister reports false. The directory itself stays, now empty.
   EXPECT_TRUE(Dr::RegisterEventLog(true, "Tandrel DR")) << "registering again";
   EXPECT_TRUE(Dr::RegisterEventLog(false, "Tandrel DR"));
   EXPECT_FALSE(std::filesystem::exists(_stateDir + "/Tandrel DR"));
   EXPECT_FALSE(Dr::RegisterEventLog(false, "Tandrel DR")) << "nothing left to remove";
   EXPECT_TRUE(std::filesystem::is_empty(_stateDir));
}

TEST_F(RegisterEventLogTest, NamesThatCouldLeaveTheStateDirectoryAreRefused)
{
   std::filesystem::create_directories(_dir.File("state"));
   // A file beside the state directory, which a name climbing out of the state directory would
   // reach.
   std::ofstream(_dir.File("state/victim")) << "kept";
   for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../victim"),
                                   std::string("a/b"), std::string("/tmp/x"), std::string("a\0b", 3)}) {
      EXPECT_FALSE(Dr::RegisterEventLog(true, name)) << ::testing::PrintToString(name);
      EXPECT_FALSE(Dr::RegisterEventLog(false, name)) << ::testing::PrintToString(name);
   }
   EXPECT_EQ("kept", ReadFile(_dir.File("state/victim")));
   // Refusal happens before anything is touched: the victim keeps its text and the state directory
   // is never created.
   EXPECT_FALSE(std::filesystem::exists(_stateDir));
}

TEST_F(RegisterEventLogTest, LinksPlantedBesideTheRegistrationAreNeverFollowed)
{
   std::filesystem::create_directories(_stateDir);
   std::ofstream(_dir.File("victim")) << "kept";
   // Where a registration written through a fixed temporary name would land.
   std::filesystem::create_symlink(_dir.File("victim"), _stateDir + "/source.tmp");
   ASSERT_TRUE(Dr::RegisterEventLog(true, "source"));
   EXPECT_EQ("kept", ReadFile(_dir.File("victim")));
   EXPECT_THAT(ReadFile(_stateDir + "/source"), ::testing::StartsWith("TypesSupported=7\n"));
   // symlink_status does not follow links, so this shows the registration is a real file, not the
   // planted link.
   EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(_stateDir + "/source")));
   // Only the registration and the planted link: no temporary file is left behind.
   EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(_stateDir), std::filesystem::directory_iterator()));
}

TEST_F(RegisterEventLogTest, UnusableStateDirectoryFails)
{
   // A plain file stands where the state directory's parent should be, so the directory cannot be
   // created and registering reports false.
   std::ofstream(_dir.File("state")) << "a file, not a directory";
   EXPECT_FALSE(Dr::RegisterEventLog(true, "source"));
}

} // namespace
