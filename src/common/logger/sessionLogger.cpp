/*
 * Builds the application's logger from an optional configuration view. Values read from the view
 * overwrite the LogSettings defaults, are corrected, and then feed a rotating file writer, plus an
 * optional console writer, combined in a SessionWriter. Warnings raised along the way are
 * collected and logged only once the logger exists, since there is nothing to log them to before
 * then.
 */
#include <common/sessionLogger.h>

#include <common/sessionWriter.h>

#include <basalt/systemFactory.h>

#include <cstdint>
#include <exception>
#include <vector>

namespace Dr {

namespace {

using Basalt::Ref;
using Basalt::Service::Writer;

// 5 MB. Also replaces a maxFileSize below 1.
constexpr int32_t DefaultMaxFileSize = 5 * 1024 * 1024;
// Level set when the configured level name is not recognised.
constexpr int UnknownLevelFallback = 5;
constexpr int WarningLevel = 4;

// Fields keep these defaults when the view is null or reading stops before them.
struct LogSettings {
   std::string directory;
   std::string name;
   bool outputToConsole = true;
   int32_t maxFileSize = DefaultMaxFileSize;
   int32_t maxFileNum = 10;
   std::string level;
};

// Settings read before a failing one are kept.
void ReadSettings(Basalt::Service::Config::View* view, LogSettings& settings, std::vector<std::string>& warnings)
{
   // Keys are read in order, so a failure stops at that key. For example, if maxFileSize fails,
   // maxFileNum stays 10 and level stays empty, which CorrectSettings then turns into "info".
   try {
      view->GetString("directory", settings.directory);
      view->GetString("name", settings.name);
      view->GetBool("outputToConsole", settings.outputToConsole);
      view->GetInt("maxFileSize", settings.maxFileSize);
      view->GetInt("maxFileNum", settings.maxFileNum);
      view->GetString("level", settings.level);
   } catch (const std::exception& e) {
      warnings.push_back(std::string("Failed to read log parameters from configuration: ") + e.what());
   }
}

void CorrectSettings(LogSettings& settings, const std::string& defaultDirectory, std::vector<std::string>& warnings)
{
   // Numbers below 1 are replaced and each replacement is recorded as a warning; empty strings get
   // defaults silently.
   if (settings.maxFileNum < 1) {
      settings.maxFileNum = 1;
      warnings.push_back("Bad maxFileNum value (0 or negative) - defaulting to 1");
   }
   if (settings.maxFileSize < 1) {
      settings.maxFileSize = DefaultMaxFileSize;
      warnings.push_back("Bad maxFileSize value (0 or negative) - defaulting to 5 MB");
   }
   if (settings.name.empty()) {
      settings.name = "tandrel-dr";
   }
   if (settings.directory.empty()) {
      settings.directory = defaultDirectory;
   }
   if (settings.level.empty()) {
      settings.level = "info";
   }
}

// A console that cannot be had costs the console copy only, never the log.
Ref<Writer> CreateConsoleWriter(std::vector<std::string>& warnings)
{
   Ref<Writer> console;
   try {
      Basalt::System::GetSystemFactory()->CreateConsoleWriter(console);
   } catch (...) {
      warnings.push_back("Failed to create console writer");
   }
   return console;
}

// The session writer over the files and, when asked for, the console.
Ref<Writer> CreateWriter(const LogSettings& settings, std::vector<std::string>& warnings)
{
   Ref<Writer> console;
   if (settings.outputToConsole) {
      console = CreateConsoleWriter(warnings);
   }
   Ref<Writer> file;
   // Unlike the console writer, creating the file writer is not wrapped in a try.
   Basalt::System::GetSystemFactory()->CreateRotatingFileWriter(settings.directory, settings.name, settings.maxFileSize,
                                                                settings.maxFileNum, true, file);
   // The console pointer is null when the console is turned off or could not be created.
   return new SessionWriter(file.Get(), console.Get());
}

} // namespace

void CreateSessionLogger(Basalt::Service::Config::View* view, const std::string& defaultDirectory,
                         Basalt::Service::LogManager*, Ref<Basalt::Service::Logger>& logger)
{
   LogSettings settings;
   std::vector<std::string> warnings;
   if (view != nullptr) {
      ReadSettings(view, settings, warnings);
   }
   CorrectSettings(settings, defaultDirectory, warnings);

   Basalt::Service::CreateLogger(CreateWriter(settings, warnings).Get(), "App", logger);

   // An unknown level name sets level 5 and is reported as a warning.
   if (!logger->SetLevelByName(settings.level)) {
      logger->SetLevel(UnknownLevelFallback);
      Basalt::Service::LogInternal(logger.Get(), WarningLevel, "Unrecoglized log level '%1' in configuration file",
                                   settings.level);
   }
   // Logged after the level is set at level 4, so whether they appear depends on that level.
   for (const std::string& warning : warnings) {
      Basalt::Service::LogInternal(logger.Get(), WarningLevel, "%1", warning);
   }
}

} // namespace Dr
