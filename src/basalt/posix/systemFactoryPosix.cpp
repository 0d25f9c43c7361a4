/*
 * Supplies the POSIX versions of the system services: stack traces, a console writer and a
 * rotating file writer. GetSystemFactory hands out one shared factory, and callers get each writer
 * through its Ref out-parameter.
 */
#include <basalt/systemFactory.h>

#include "consoleWriter.h"
#include "rotatingFileWriter.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace Basalt::System {

namespace {

class PosixSystemFactory : public SystemFactory {
public:
   std::string CreateBacktrace() override
   {
      void* frames[64];
      // Only the innermost 64 frames are captured, so deeper frames are dropped from the trace.
      const int count = backtrace(frames, 64);
      // backtrace_symbols returns one malloc'd block for all the names, so a single std::free
      // releases it; it may return null.
      std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
      std::string text;
      // Frame 0 is this function.
      for (int i = 1; i < count; ++i) {
         // If symbol lookup failed, each frame still gets a line, shown as "?".
         text += symbols ? symbols.get()[i] : "?";
         text += '\n';
      }
      return text;
   }

   void CreateConsoleWriter(Ref<Service::Writer>& writer) override { writer = new ConsoleWriter; }

   void CreateRotatingFileWriter(const std::string& directory, const std::string& name, int64_t maxFileSize,
                                 int maxFileNum, bool append, Ref<Service::Writer>& writer) override
   {
      writer = new RotatingFileWriter(directory, name, maxFileSize, maxFileNum, append);
   }
};

} // namespace

SystemFactory* GetSystemFactory()
{
   // A function-local static is built on the first call, and that start-up is thread-safe; every
   // caller gets the same object.
   static PosixSystemFactory factory;
   return &factory;
}

} // namespace Basalt::System
