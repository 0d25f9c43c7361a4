/*
 * Loggers form a tree: a record is stamped with the time and thread id, handed to the writers of
 * the logger that wrote it, then to each parent's writers until one has propagation off. Levels
 * run from panic at 0 to trivia at 7, and a logger at InheritLevel takes its parent's. The root
 * writes to standard error and is never released; named loggers are its children, kept in a
 * process-wide map, while a parent lists children by raw pointer and each child removes itself
 * when destroyed.
 */
#include <basalt/logger.h>

#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>

#include <strings.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <map>

namespace Basalt::Service {

namespace {

constexpr int RootLevel = 4;

constexpr const char* LevelNames[] = {"panic", "fatal", "severe", "error", "warning", "info", "verbose", "trivia"};
constexpr int LevelCount = static_cast<int>(std::size(LevelNames));

const char* LevelName(int level)
{
   // Levels outside the named range, such as those "none" and "all" set, print as "all".
   return level >= 0 && level < LevelCount ? LevelNames[level] : "all";
}

// The level a configuration names; false for a name that is none of them.
bool LevelOfName(const std::string& name, int& level)
{
   if (strcasecmp(name.c_str(), "none") == 0) {
      // "none" and "all" map to the lowest and highest int, outside the named levels on either
      // side.
      level = std::numeric_limits<int>::min();
      return true;
   }
   if (strcasecmp(name.c_str(), "all") == 0) {
      level = std::numeric_limits<int>::max();
      return true;
   }
   for (int i = 0; i < LevelCount; ++i) {
      if (strcasecmp(name.c_str(), LevelNames[i]) == 0) {
         level = i;
         return true;
      }
   }
   return false;
}

// DateTime::ToString's text. A thread's lines mostly share their second, whose text is made once.
void AppendTime(std::string& line, const System::DateTime& time)
{
   constexpr int64_t MicrosPerSecond = 1'000'000;
   thread_local int64_t cachedSecond = std::numeric_limits<int64_t>::min();
   thread_local std::string cachedText; // up to the decimal point, included
   const int64_t micros = time.GetMicrosSinceEpoch();
   // Rounds down for times before 1970: micros of -1 gives (0 / 1000000) - 1 = -1, and -1000000
   // gives (-999999 / 1000000) - 1 = -1.
   const int64_t second = micros >= 0 ? micros / MicrosPerSecond : (micros + 1) / MicrosPerSecond - 1;
   if (second != cachedSecond) {
      cachedText = System::DateTime(second * MicrosPerSecond).ToString();
      // Keeps the text up to and including the decimal point; the microseconds are written fresh
      // for each line.
      cachedText.resize(cachedText.rfind('.') + 1);
      cachedSecond = second;
   }
   line += cachedText;
   char fraction[] = "000000Z";
   // Digits fill the zero template from the right: rest 4200 gives "004200Z".
   for (int64_t rest = micros - second * MicrosPerSecond, i = 5; rest > 0; rest /= 10, --i) {
      fraction[i] = static_cast<char>('0' + rest % 10);
   }
   line += fraction;
}

// printf-style text for the C-style entry points; the logger ends lines itself, so one line feed
// at the end of the text is dropped.
std::string FormatPrintf(const char* format, va_list args)
{
   va_list measure;
   va_copy(measure, args);
   // A first pass with no buffer measures the length; a va_list can be walked only once, hence the
   // copy.
   const int length = std::vsnprintf(nullptr, 0, format, measure);
   va_end(measure);
   // A negative result is a formatting error; it and empty output both give an empty string.
   if (length <= 0) {
      return std::string();
   }
   // The extra byte takes the terminator vsnprintf writes; the resize drops it again.
   std::string text(static_cast<size_t>(length) + 1, '\0');
   std::vsnprintf(text.data(), text.size(), format, args);
   text.resize(static_cast<size_t>(length));
   if (text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

class StandardErrorWriter : public Writer, public ObjectImpl {
public:
   using Writer::Write;
   void Write(const char* buffer, size_t length) override
   {
      // Calls through one writer reach stderr one at a time, so their bytes do not interleave.
      std::lock_guard<std::mutex> lock(_mutex);
      std::fwrite(buffer, 1, length, stderr);
   }

private:
   std::mutex _mutex;
};

} // namespace

void Writer::Write(const LogRecord& record)
{
   std::string line = FormatLogLine(record);
   line += '\n';
   Write(line.data(), line.size());
}

Logger::Logger(std::string name, Logger* parent, int level)
   : _name(std::move(name)), _parent(parent), _level(level)
{}

int Logger::GetLevel() const
{
   const int own = _level.load(std::memory_order_relaxed);
   // A logger with no parent returns its own value, even InheritLevel.
   if (own != InheritLevel || !_parent) {
      return own;
   }
   return _parent->GetLevel();
}

bool Logger::SetLevelByName(const std::string& name)
{
   int level;
   if (!LevelOfName(name, level)) {
      return false;
   }
   SetLevel(level);
   return true;
}

void Logger::AddWriter(Writer* writer)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _writers.emplace_back(writer);
}

void Logger::RemoveWriter(Writer* writer)
{
   std::lock_guard<std::mutex> lock(_mutex);
   std::erase_if(_writers, [writer](const Ref<Writer>& w) { return w.Get() == writer; });
}

Logger::~Logger()
{
   if (_parent) {
      _parent->ForgetChild(_name, this);
   }
}

void Logger::CreateChild(const std::string& name, Ref<Logger>& child)
{
   std::lock_guard<std::mutex> lock(_mutex);
   Logger*& entry = _children[name];
   // The map's raw pointers do not keep children alive; TryIncRef fails once the count has reached
   // zero while the destructor has yet to call ForgetChild, and a fresh child then replaces the
   // entry.
   if (entry != nullptr && entry->TryIncRef()) {
      child = entry;
      entry->DecRef(); // child holds its own reference now
      return;
   }
   // None yet, or the last holder is destroying it right now.
   entry = new Logger(name, this);
   child = entry;
}

void Logger::ForgetChild(const std::string& name, const Logger* child)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Comparing the pointer keeps a dying child from erasing a newer child that CreateChild put
   // under the same name.
   if (auto it = _children.find(name); it != _children.end() && it->second == child) {
      _children.erase(it);
   }
}

void Logger::Write(int level, const std::string& message)
{
   const LogRecord record{level, _name, message, System::GetUtcDateTime(), System::CurrentThreadId()};
   // Propagation is checked after delivery, so a logger that stops it still writes the record
   // itself.
   for (Logger* logger = this; logger != nullptr; logger = logger->_parent.Get()) {
      logger->Deliver(record);
      if (!logger->_propagate.load(std::memory_order_relaxed)) {
         break;
      }
   }
}

void Logger::Deliver(const LogRecord& record)
{
   // Writers are copied under the lock and called outside it, so a slow writer holds no lock and
   // one removed meanwhile stays alive through the copy.
   std::vector<Ref<Writer>> writers;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_writers.empty()) {
         return;
      }
      writers = _writers;
   }
   for (const Ref<Writer>& writer : writers) {
      writer->Write(record);
   }
}

std::string FormatLogLine(const LogRecord& record)
{
   std::string line;
   line.reserve(64 + record.loggerName.size() + record.message.size()); // and a writer's line feed
   AppendTime(line, record.time);
   line += " [";
   line += std::to_string(record.threadId);
   line += "] ";
   line += LevelName(record.level);
   line += " '";
   line += record.loggerName;
   line += "' ";
   line += record.message;
   return line;
}

Logger* GetDefaultLogger()
{
   static Logger* root = [] {
      auto* logger = new Logger("root", nullptr, RootLevel);
      logger->IncRef();
      logger->AddWriter(new StandardErrorWriter);
      return logger;
   }();
   return root;
}

void CreateLogger(const std::string& name, Ref<Logger>& logger)
{
   static std::mutex mutex;
   // The map is never destroyed, so it outlives static destruction; one name gives the same logger
   // on each call.
   static auto* named = new std::map<std::string, Ref<Logger>>;
   std::lock_guard<std::mutex> lock(mutex);
   Ref<Logger>& entry = (*named)[name];
   if (!entry) {
      GetDefaultLogger()->CreateChild(name, entry);
   }
   logger = entry;
}

void CreateLogger(Writer* writer, const std::string& name, Ref<Logger>& logger)
{
   // Has no parent and is kept in no map, so each call builds a new logger.
   logger = new Logger(name, nullptr, RootLevel);
   logger->AddWriter(writer);
}

} // namespace Basalt::Service

namespace Basalt {

namespace {

void WritePrintf(int level, const char* format, va_list args)
{
   Service::Logger* logger = Service::GetDefaultLogger();
   if (logger->IsEnabled(level)) {
      logger->Write(level, Service::FormatPrintf(format, args));
   }
}

} // namespace

void Vlog(const char* format, va_list args)
{
   WritePrintf(5, format, args);
}

void Vwarning(const char* format, va_list args)
{
   WritePrintf(4, format, args);
}

void Vpanic(const char* format, va_list args)
{
   WritePrintf(0, format, args);
   // The record is written first, if the panic level is enabled, then the failure is raised.
   RunTimeFailure("PANIC", __FILE__, __LINE__);
}

} // namespace Basalt
