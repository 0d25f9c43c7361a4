#pragma once
// Log bytes to standard output.

#include <basalt/logger.h>

#include <mutex>

namespace Basalt::System {

class ConsoleWriter : public Service::Writer, public ObjectImpl {
public:
   using Writer::Write;
   void Write(const char* buffer, size_t length) override;
   void Close() override;

private:
   std::mutex _mutex;
   bool _closed = false;
};

} // namespace Basalt::System
