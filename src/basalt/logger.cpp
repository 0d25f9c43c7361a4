#include <basalt/logger.h>

#include <basalt/lock.h>

#include <cstdio>
#include <map>

namespace Basalt::Service {

namespace {

constexpr int RootLevel = 4;

const char* LevelName(int level)
{
   static const char* const names[] = {"panic", "fatal", "severe", "error", "warning",
                                       "info",  "verbose", "trivia"};
   return level >= 0 && level <= 7 ? names[level] : "all";
}

class StandardErrorWriter : public Writer, public ObjectImpl {
public:
   using Writer::Write;
   void Write(const char* buffer, size_t length) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      std::fwrite(buffer, 1, length, stderr);
   }

private:
   std::mutex _mutex;
};

} // namespace

void Writer::Write(const LogRecord& record)
{
   const std::string line = FormatLogLine(record) + "\n";
   Write(line.data(), line.size());
}

Logger::Logger(std::string name, Logger* parent, int level)
   : _name(std::move(name)), _parent(parent), _level(level)
{}

int Logger::GetLevel() const
{
   const int own = _level.load(std::memory_order_relaxed);
   if (own != InheritLevel || !_parent) {
      return own;
   }
   return _parent->GetLevel();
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
   if (auto it = _children.find(name); it != _children.end() && it->second == child) {
      _children.erase(it);
   }
}

void Logger::Write(int level, const std::string& message)
{
   const LogRecord record{level, _name, message, System::GetUtcDateTime(), System::CurrentThreadId()};
   for (Logger* logger = this; logger != nullptr; logger = logger->_parent.Get()) {
      logger->Deliver(record);
   }
}

void Logger::Deliver(const LogRecord& record)
{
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
   return record.time.ToString() + " [" + std::to_string(record.threadId) + "] " +
          LevelName(record.level) + " '" + record.loggerName + "' " + record.message;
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
   static auto* named = new std::map<std::string, Ref<Logger>>;
   std::lock_guard<std::mutex> lock(mutex);
   Ref<Logger>& entry = (*named)[name];
   if (!entry) {
      GetDefaultLogger()->CreateChild(name, entry);
   }
   logger = entry;
}

} // namespace Basalt::Service
