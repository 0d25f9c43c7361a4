#pragma once
// Platform services the runtime makes on request.

#include <basalt/object.h>

#include <cstdint>
#include <string>

namespace Basalt::Service {
class Writer;
}

namespace Basalt::System {

class SystemFactory {
public:
   // The calling thread's stack, one frame per line.
   virtual std::string CreateBacktrace() = 0;

   // A writer to standard output. Each Write is flushed at once, in one piece (the process's
   // other stdio output never lands inside it); Close flushes, and later writes are dropped.
   virtual void CreateConsoleWriter(Ref<Service::Writer>& writer) = 0;

   // A writer to "<directory>/<name>.log" that moves it aside once it would grow beyond
   // maxFileSize bytes, keeping at most maxFileNum files: "<name>.log" (newest), "<name>-1.log",
   // ..., "<name>-<maxFileNum - 1>.log" (oldest). The bytes of one Write always go into one file,
   // whole; a Write larger than maxFileSize gets a file of its own. The directory is made when
   // missing. With append, an existing "<name>.log" is continued; without it, it is moved aside
   // first, so the writer starts a file of its own. Throws Basalt::SystemException when the
   // directory or the file cannot be made.
   // Bytes are buffered: they reach the file once 64 KB wait, at the latest 100 ms (process
   // clock) after the first of them was written, before each rotation, and at Close or when the
   // writer is released.
   virtual void CreateRotatingFileWriter(const std::string& directory, const std::string& name, int64_t maxFileSize,
                                         int maxFileNum, bool append, Ref<Service::Writer>& writer) = 0;

protected:
   virtual ~SystemFactory() = default;
};

SystemFactory* GetSystemFactory();

} // namespace Basalt::System
