#pragma once
// Collects the lines written to a logger, for tests that check what was logged.

#include <basalt/application.h>
#include <basalt/logger.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

struct LoggedLine {
   int level;
   std::string logger;
   std::string message;
   Basalt::System::DateTime time;
   uint64_t threadId;
   std::string line; // as the console and file writers print it
};

class MemoryWriter : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   // Lines only arrive as records here.
   void Write(const char*, size_t) override {}

   void Write(const Basalt::Service::LogRecord& record) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back({record.level, record.loggerName, record.message, record.time, record.threadId,
                        Basalt::Service::FormatLogLine(record)});
      _written.notify_all();
   }

   // Waits until a line carries one of messages. The limit, in real time, only keeps a broken
   // test from hanging.
   bool WaitForAny(const std::vector<std::string>& messages, std::chrono::seconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _written.wait_for(lock, limit, [&] {
         return std::any_of(_lines.begin(), _lines.end(), [&](const LoggedLine& l) {
            return std::find(messages.begin(), messages.end(), l.message) != messages.end();
         });
      });
   }

   bool WaitFor(const std::string& message) { return WaitForAny({message}); }

   // As WaitForAny, for a line that contains text anywhere.
   bool WaitForContaining(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _written.wait_for(lock, limit, [&] {
         return std::any_of(_lines.begin(), _lines.end(),
                            [&](const LoggedLine& l) { return l.message.find(text) != std::string::npos; });
      });
   }

   std::vector<LoggedLine> Lines() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _lines;
   }

   std::vector<std::string> Messages() const
   {
      std::vector<std::string> messages;
      for (const LoggedLine& line : Lines()) {
         messages.push_back(line.message);
      }
      return messages;
   }

   // How many lines carry exactly this message (at this level, when one is given).
   size_t Count(const std::string& message, int level = -1) const
   {
      const auto lines = Lines();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) {
         return l.message == message && (level < 0 || l.level == level);
      }));
   }

   bool Contains(const std::string& message, int level = -1) const { return Count(message, level) > 0; }

   void Clear()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.clear();
   }

private:
   mutable std::mutex _mutex;
   std::condition_variable _written;
   std::vector<LoggedLine> _lines;
};

// A fresh logger at level 7 whose lines go to a MemoryWriter and nowhere else.
class LogCapture {
public:
   LogCapture() : _logger(new Basalt::Service::Logger("test", nullptr, 7)), _writer(new MemoryWriter)
   {
      _logger->AddWriter(_writer.Get());
   }

   Basalt::Service::Logger* Logger() const { return _logger.Get(); }
   MemoryWriter& Writer() const { return *_writer; }

private:
   Basalt::Ref<Basalt::Service::Logger> _logger;
   Basalt::Ref<MemoryWriter> _writer;
};

// Lines of the named logger of the application's tree, at every level, kept from the console.
class NamedLogCapture {
public:
   explicit NamedLogCapture(const std::string& name) : _writer(new MemoryWriter)
   {
      Basalt::Service::GetApp()->GetLogManager()->GetLogger(name, _logger);
      _logger->SetLevel(7);
      _logger->SetPropagate(false);
      _logger->AddWriter(_writer.Get());
   }
   ~NamedLogCapture() { _logger->RemoveWriter(_writer.Get()); }
   NamedLogCapture(const NamedLogCapture&) = delete;
   NamedLogCapture& operator=(const NamedLogCapture&) = delete;

   MemoryWriter& Writer() const { return *_writer; }

private:
   Basalt::Ref<Basalt::Service::Logger> _logger;
   Basalt::Ref<MemoryWriter> _writer;
};

} // namespace TestSupport
