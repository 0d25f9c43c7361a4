#pragma once
// Named loggers with numeric levels, children and writers.

#include <basalt/dateTime.h>
#include <basalt/messageFormatter.h>
#include <basalt/object.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Basalt::Service {

struct LogRecord {
   int level;
   const std::string& loggerName;
   const std::string& message;
   System::DateTime time;
   uint64_t threadId;
};

// Where log lines go. A logger hands each line over as a record; a writer that works on text
// takes the default, which formats the line (FormatLogLine and a line feed) and writes its bytes.
class Writer : public virtual Object {
public:
   virtual void Write(const LogRecord& record);
   // Bytes of one or more whole or partial lines.
   virtual void Write(const char* buffer, size_t length) = 0;
   // Flushes and releases what the writer holds; later writes are dropped.
   virtual void Close() {}
};

// A line is written when its level is at most the logger's. A child without a level of its own
// follows its parent's; a line reaches the logger's own writers and then its ancestors' writers.
class Logger : public ObjectImpl {
public:
   static constexpr int InheritLevel = -1;

   Logger(std::string name, Logger* parent, int level = InheritLevel);

   const std::string& GetName() const { return _name; }
   Logger* GetParent() const { return _parent.Get(); }
   int GetLevel() const;
   void SetLevel(int level) { _level.store(level, std::memory_order_relaxed); }
   // By the names lines print with, "panic" (0) to "trivia" (7), or "none" (no line) or "all"
   // (every line), in any case. False, with the level unchanged, for any other name.
   bool SetLevelByName(const std::string& name);
   bool IsEnabled(int level) const { return level <= GetLevel(); }

   void AddWriter(Writer* writer);
   // Whether lines also go on to the ancestors' writers (they do unless told otherwise).
   void SetPropagate(bool propagate) { _propagate.store(propagate, std::memory_order_relaxed); }
   void RemoveWriter(Writer* writer);
   // The logger of this name under this one, made on first request; every holder of the name
   // shares it while any of them keeps it. A child keeps its parent alive.
   void CreateChild(const std::string& name, Ref<Logger>& child);

   void Write(int level, const std::string& message);
   std::string ToString() const override { return _name; }

   ~Logger() override;

private:
   void Deliver(const LogRecord& record);
   void ForgetChild(const std::string& name, const Logger* child);

   const std::string _name;
   const Ref<Logger> _parent;
   std::atomic<int> _level;
   std::atomic<bool> _propagate{true};
   mutable std::mutex _mutex;
   std::vector<Ref<Writer>> _writers;
   std::map<std::string, Logger*> _children; // without references: a child leaves when destroyed
};

template <typename... Args>
void LogInternal(Logger* logger, int level, std::string_view format, const Args&... args)
{
   if (logger != nullptr && logger->IsEnabled(level)) {
      logger->Write(level, MessageFormatter::ASPrint(format, args...));
   }
}

// Formats one whole line the way the console and file writers print it.
std::string FormatLogLine(const LogRecord& record);

// The root logger (name "root", level 4 unless changed), which writes to standard error.
Logger* GetDefaultLogger();
// A named child of the root logger.
void CreateLogger(const std::string& name, Ref<Logger>& logger);
// A new logger outside the root's tree (level 4 until changed), whose lines go to writer only.
void CreateLogger(Writer* writer, const std::string& name, Ref<Logger>& logger);

} // namespace Basalt::Service

namespace Basalt {

// printf-style lines on the default logger, for C-style code: Vlog at level 5, Vwarning at 4.
void Vlog(const char* format, va_list args);
void Vwarning(const char* format, va_list args);
// Logs at level 0, then ends the process through RunTimeFailure.
[[noreturn]] void Vpanic(const char* format, va_list args);

} // namespace Basalt
