/*
 * Checks the logger that CreateSessionLogger builds from configuration settings. Each test writes
 * text settings into a Config view, creates the logger, logs a line, then resets the logger so its
 * files close before they are read back. MessagesIn strips each line's prefix up to the logger
 * name, so expectations compare only messages. The cases cover setting problems reported as the
 * first lines, an unreadable setting, a single file that starts over, and a null view that writes
 * to the default file and the console.
 */
#include <support/readFile.h>
#include <support/tempDir.h>

#include <common/sessionLogger.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using Basalt::Ref;
using Basalt::Service::Config;
using Basalt::Service::LogInternal;
using Basalt::Service::Logger;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

using Settings = std::vector<std::pair<std::string, std::string>>;

// The messages of the lines in a log file, without the writer's line prefix.
std::vector<std::string> MessagesIn(const std::string& path)
{
   // Splits on CRLF; a last piece with no terminator runs to the end of the content. For "a\r\nb"
   // the pieces are "a", then start is 3, then "b" with end npos, which moves start to the size
   // and ends the loop. A trailing "\r\n" likewise ends the loop without adding an empty message.
   const std::string content = ReadFile(path);
   std::vector<std::string> messages;
   for (size_t start = 0; start < content.size();) {
      const size_t end = content.find("\r\n", start);
      const std::string line = content.substr(start, end - start);
      const size_t name = line.find(" 'App' ");
      messages.push_back(name == std::string::npos ? line : line.substr(name + 7));
      start = end == std::string::npos ? content.size() : end + 2;
   }
   return messages;
}

class SessionLoggerTest : public ::testing::Test {
protected:
   // A logger over these settings (written as text, as a configuration file holds them). The
   // console stays quiet unless the settings say otherwise.
   Ref<Logger> Create(Settings settings)
   {
      Ref<Config> config(new Config(_dir.File("config.xml")));
      Ref<Config::View> view;
      config->GetView(view);
      // Written before the case's settings so a case can still turn the console back on.
      view->SetString("outputToConsole", "false");
      for (const auto& [path, value] : settings) {
         view->SetString(path, value);
      }
      Ref<Logger> logger;
      // _defaultDirectory is where the file goes when no usable directory setting is given.
      Dr::CreateSessionLogger(view.Get(), _defaultDirectory, Basalt::Service::GetApp()->GetLogManager(), logger);
      return logger;
   }

   TempDir _dir;
   const std::string _defaultDirectory = _dir.File("default");
};

TEST_F(SessionLoggerTest, SettingProblemsBecomeTheFirstLines)
{
   struct Case {
      Settings settings;
      std::string file;
      int level;
      std::vector<std::string> messages;
   };
   // These texts are compared exactly, character for character, with what the logger writes.
   const std::string fileNum = "Bad maxFileNum value (0 or negative) - defaulting to 1";
   const std::string fileSize = "Bad maxFileSize value (0 or negative) - defaulting to 5 MB";
   const std::string unknownLevel = "Unrecoglized log level 'loud' in configuration file";
   // Problem lines come out level first, then file number, then file size, whatever order the
   // settings were written in (the fourth case sets the size first). With level "error" (3) the
   // file-number problem is filtered out but "first line" at 3 still passes; "none" yields the
   // minimum int level and no lines at all; empty strings fall back to the defaults.
   const Case cases[] = {
      {{}, "default/tandrel-dr.log", 5, {"first line"}},
      {{{"maxFileNum", "0"}}, "default/tandrel-dr.log", 5, {fileNum, "first line"}},
      {{{"maxFileSize", "-1"}}, "default/tandrel-dr.log", 5, {fileSize, "first line"}},
      {{{"maxFileSize", "0"}, {"maxFileNum", "-3"}}, "default/tandrel-dr.log", 5, {fileNum, fileSize, "first line"}},
      {{{"level", "loud"}}, "default/tandrel-dr.log", 5, {unknownLevel, "first line"}},
      {{{"level", "loud"}, {"maxFileNum", "0"}}, "default/tandrel-dr.log", 5, {unknownLevel, fileNum, "first line"}},
      {{{"level", "error"}, {"maxFileNum", "0"}}, "default/tandrel-dr.log", 3, {"first line"}},
      {{{"level", "VERBOSE"}}, "default/tandrel-dr.log", 6, {"first line"}},
      {{{"level", "none"}}, "default/tandrel-dr.log", std::numeric_limits<int>::min(), {}},
      {{{"name", ""}, {"directory", ""}, {"level", ""}}, "default/tandrel-dr.log", 5, {"first line"}},
      {{{"name", "server"}, {"directory", _dir.File("logs")}}, "logs/server.log", 5, {"first line"}},
   };
   for (const Case& c : cases) {
      const std::string trace = ::testing::PrintToString(c.settings);
      // Only the default directory is cleared, so each default case reads a file holding just its
      // own lines.
      std::filesystem::remove_all(_dir.File("default"));
      Ref<Logger> logger = Create(c.settings);
      EXPECT_EQ("App", logger->GetName()) << trace;
      EXPECT_EQ(c.level, logger->GetLevel()) << trace;
      LogInternal(logger.Get(), 3, "first line");
      logger.Reset(); // closes the files
      EXPECT_THAT(MessagesIn(_dir.File(c.file)), ElementsAreArray(c.messages)) << trace;
   }
}

TEST_F(SessionLoggerTest, UnreadableSettingKeepsWhatWasReadBeforeIt)
{
   Ref<Logger> logger = Create({{"name", "kept"}, {"maxFileNum", "many"}, {"level", "trivia"}});
   // "many" cannot be read, so the name set before it is kept (kept.log) while the level after it
   // stays at the default 5.
   EXPECT_EQ(5, logger->GetLevel()) << "the level comes after the unreadable setting";
   LogInternal(logger.Get(), 3, "first line");
   logger.Reset();
   const std::vector<std::string> messages = MessagesIn(_dir.File("default/kept.log"));
   ASSERT_EQ(2u, messages.size());
   EXPECT_THAT(messages[0], StartsWith("Failed to read log parameters from configuration: "));
   // The failure line must carry some detail after the fixed prefix.
   EXPECT_GT(messages[0].size(), std::string("Failed to read log parameters from configuration: ").size());
   EXPECT_EQ("first line", messages[1]);
}

TEST_F(SessionLoggerTest, NoFileNumberMeansOneFileThatStartsAgain)
{
   // Fifty level-4 lines of over 100 characters each pass 1000 bytes several times; with file
   // number 0 only one file may exist and it must still end with the last line, so the file starts
   // over instead of rotating.
   Ref<Logger> logger = Create({{"maxFileNum", "0"}, {"maxFileSize", "1000"}});
   for (int i = 0; i < 50; ++i) {
      LogInternal(logger.Get(), 4, "line %1 %2", i, std::string(100, '.'));
   }
   logger.Reset();
   std::vector<std::string> files;
   for (const auto& entry : std::filesystem::directory_iterator(_defaultDirectory)) {
      files.push_back(entry.path().filename().string());
   }
   EXPECT_THAT(files, ElementsAre("tandrel-dr.log"));
   const std::vector<std::string> messages = MessagesIn(_dir.File("default/tandrel-dr.log"));
   ASSERT_FALSE(messages.empty());
   EXPECT_THAT(messages.back(), StartsWith("line 49 "));
}

TEST_F(SessionLoggerTest, WithoutSettingsWritesToTheDefaultFileAndTheConsoleOnly)
{
   ::testing::internal::CaptureStdout();
   ::testing::internal::CaptureStderr();
   Ref<Logger> logger;
   // A null view takes every default, and the console is not silenced.
   Dr::CreateSessionLogger(nullptr, _defaultDirectory, Basalt::Service::GetApp()->GetLogManager(), logger);
   LogInternal(logger.Get(), 5, "hello\nworld");
   LogInternal(logger.Get(), 6, "too detailed");
   logger.Reset();
   const std::string console = ::testing::internal::GetCapturedStdout();
   const std::string errors = ::testing::internal::GetCapturedStderr();

   const std::string file = ReadFile(_dir.File("default/tandrel-dr.log"));
   EXPECT_THAT(file, ::testing::EndsWith(" info 'App' hello\r\n[??] world\r\n"));
   EXPECT_EQ(std::string::npos, file.find("too detailed"));
   EXPECT_EQ(file, console);
   // Standard error must not see the line, while standard output matches the file exactly.
   EXPECT_EQ(std::string::npos, errors.find("hello")) << "the root logger's writer saw the line";
}

} // namespace
