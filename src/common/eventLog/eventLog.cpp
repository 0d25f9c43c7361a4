/*
 * Sends formatted events to a runtime logger and, for errors, warnings and information, to syslog;
 * it also records or removes a per-name state file naming the module that holds this code.
 * InitEventLog must run before LogEvent: until then the single process-wide event source is
 * disabled and every event is dropped, with no logger write either. LogEvent prefixes the message
 * with the source file's base name and line and formats it within a 4 MB ceiling. It writes the
 * whole text to the logger when that level is enabled, and hands syslog the text without the
 * prefix. RegisterEventLog stands apart from this path and only touches the state directory.
 */
#include <common/eventLog.h>

#include <common/config.h>

#include <basalt/fileIo.h>
#include <basalt/runTimeFailure.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace Dr {

namespace {

// Formatting buffers start at 1 KB and double up to the 4 MB ceiling.
constexpr size_t FirstBufferSize = 1024;
constexpr size_t MaxBufferSize = 4 * 1024 * 1024;
constexpr const char* DefaultStateDirectory = "/var/lib/tandrel-dr/eventlog";
constexpr mode_t StateFileMode = 0644;

// The source name is set once and never changes after, so syslog may keep pointing at it.
class EventSource {
public:
   void Init(const std::string& name)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // Only the first Init takes effect; a later call with another name is ignored, so the name
      // syslog points at never changes.
      if (!_enabled.load(std::memory_order_relaxed)) {
         _name = name;
         _enabled.store(true, std::memory_order_release);
      }
   }

   bool IsEnabled() const { return _enabled.load(std::memory_order_acquire); }

   void Report(int eventType, const char* message)
   {
      int priority;
      switch (eventType) {
      case EventError: priority = LOG_ERR; break;
      case EventWarning: priority = LOG_WARNING; break;
      case EventInformation: priority = LOG_INFO; break;
      // Detail events and any unknown type go to the logger only, never to syslog.
      default: return;
      }
      // syslog is opened on the first report only, under the name Init set, with the process id in
      // each entry.
      std::call_once(_opened, [this] { ::openlog(_name.c_str(), LOG_PID, LOG_USER); });
      ::syslog(priority, "%s", message);
   }

private:
   std::mutex _mutex;
   std::atomic<bool> _enabled{false};
   std::string _name;
   std::once_flag _opened;
};

EventSource& TheEventSource()
{
   static EventSource* source = new EventSource; // reporters may run during process exit
   return *source;
}

// Maps the four event types to logger levels 3 to 6; any other type ends in Panic.
int LevelOfEventType(int eventType)
{
   switch (eventType) {
   case EventError: return 3;
   case EventWarning: return 4;
   case EventInformation: return 5;
   case EventDetail: return 6;
   default: {
      char path[512];
      Panic("NOT_REACHED %s:%d\n", Basalt::SourcePathOf(__FILE__, path, sizeof path), __LINE__);
   }
   }
}

// "src/common/x.cpp" and "C:\src\x.cpp" both give "x".
std::string BaseName(const char* file)
{
   std::string name = file != nullptr ? file : "";
   if (const size_t cut = name.find_last_of("\\/:"); cut != std::string::npos) {
      name.erase(0, cut + 1);
   }
   if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
      name.erase(dot);
   }
   return name;
}

// The prefix and the message, cut to 4 MB (and the line saying so logged first) when longer.
std::string FormatEvent(Basalt::Service::Logger* logger, int level, const std::string& prefix, const char* format,
                        va_list args)
{
   va_list measure;
   va_copy(measure, args);
   const int messageLength = std::vsnprintf(nullptr, 0, format, measure);
   va_end(measure);
   // A negative length from vsnprintf counts as zero. For a 7-character prefix and a
   // 2000-character message, needed is 2008, so size doubles once, from 1024 to 2048.
   const size_t needed = prefix.size() + static_cast<size_t>(std::max(messageLength, 0)) + 1;
   size_t size = FirstBufferSize;
   while (size < needed && size < MaxBufferSize) {
      size *= 2;
   }
   // Reached only when size stopped at 4 MB below needed; the notice reaches the logger before the
   // event itself.
   if (size < needed) {
      Basalt::Service::LogInternal(logger, level, "The following log message exceeded 4 MB, and was cut off.");
   }
   std::string text(size, '\0');
   // The prefix is cut to leave room for the terminating zero, and the message is formatted only
   // if room remains after the prefix.
   std::memcpy(text.data(), prefix.data(), std::min(prefix.size(), size - 1));
   if (prefix.size() < size - 1) {
      // The measuring call used its own copy, so args is still unread here.
      std::vsnprintf(text.data() + prefix.size(), size - prefix.size(), format, args);
   }
   // Drops the terminating zero and any unused space: 2007 characters in the example, or size
   // minus one when the text was cut.
   text.resize(std::min(needed, size) - 1);
   return text;
}

std::string StateFilePath(const std::string& name)
{
   // The directory comes from the eventLog.stateDir setting, with the built-in path as its
   // default.
   return Config::GetString(DefaultStateDirectory, "eventLog.stateDir") + "/" + name;
}

// The name becomes a file name in the state directory: nothing may lead out of it.
bool IsSafeSourceName(const std::string& name)
{
   // The two-character literal puts the zero byte in the search set; a one-argument string would
   // stop at it and hold only the slash.
   return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string ModulePath()
{
   Dl_info info;
   // dladdr on a function of this file finds the shared object or executable it was loaded from;
   // an empty result makes RecordSource return false.
   if (::dladdr(reinterpret_cast<void*>(&RegisterEventLog), &info) == 0 || info.dli_fname == nullptr) {
      return std::string();
   }
   std::error_code error;
   const auto path = std::filesystem::canonical(info.dli_fname, error);
   // A path that cannot be made canonical is kept as dladdr gave it.
   return error ? std::string(info.dli_fname) : path.string();
}

bool RecordSource(const std::string& path)
{
   const std::string module = ModulePath();
   if (module.empty()) {
      return false;
   }
   std::error_code error;
   // The state directory is created first if missing; the result is true only when that and the
   // write with mode 0644 both succeed.
   std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
   return !error &&
          Basalt::System::WriteFileAtomically(path, "TypesSupported=7\nEventMessageFile=" + module + "\n", StateFileMode) == 0;
}

} // namespace

bool InitEventLog(const std::string& name)
{
   TheEventSource().Init(name);
   return true;
}

bool RegisterEventLog(bool registerSource, const std::string& name)
{
   if (!IsSafeSourceName(name)) {
      return false;
   }
   try {
      const std::string path = StateFilePath(name);
      // Unregistering deletes the file, so it returns false when there was no file to delete. Any
      // std::exception from the configuration lookup or the path building also gives false.
      return registerSource ? RecordSource(path) : ::unlink(path.c_str()) == 0;
   } catch (const std::exception&) {
      return false;
   }
}

void LogEvent(Basalt::Service::Logger* logger, int eventType, int line, const char* file, const char* format, ...)
{
   EventSource& source = TheEventSource();
   if (!source.IsEnabled()) {
      return;
   }
   const int level = LevelOfEventType(eventType);
   // A null logger means the runtime's default logger, which also receives any cut-off notice.
   if (logger == nullptr) {
      logger = Basalt::Service::GetDefaultLogger();
   }
   std::string prefix = "[";
   prefix += BaseName(file);
   prefix += ',';
   prefix += std::to_string(line);
   prefix += "] ";
   va_list args;
   va_start(args, format);
   const std::string text = FormatEvent(logger, level, prefix, format, args);
   va_end(args);
   // Level filtering applies to the logger only; syslog receives the event whatever the logger's
   // level.
   if (logger->IsEnabled(level)) {
      logger->Write(level, text);
   }
   // The prefix is skipped for syslog; the min keeps the pointer inside the text when a cut left
   // less than the whole prefix.
   source.Report(eventType, text.c_str() + std::min(prefix.size(), text.size()));
}

// Log, Warning and Panic pass their arguments straight to the runtime's matching functions.
void Log(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   Basalt::Vlog(format, args);
   va_end(args);
}

void Warning(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   Basalt::Vwarning(format, args);
   va_end(args);
}

void Panic(const char* format, ...)
{
   va_list args;
   va_start(args, format);
   Basalt::Vpanic(format, args);
}

} // namespace Dr
