#pragma once
// Log bytes to a set of numbered files of bounded size.

#include <basalt/logger.h>

#include <cstdint>
#include <string>

namespace Basalt::System {

// See SystemFactory::CreateRotatingFileWriter for the contract.
class RotatingFileWriter : public Service::Writer, public ObjectImpl {
public:
   RotatingFileWriter(const std::string& directory, const std::string& name, int64_t maxFileSize, int maxFileNum,
                      bool append);
   ~RotatingFileWriter() override;

   using Writer::Write;
   void Write(const char* buffer, size_t length) override;
   void Close() override;

private:
   class Files;
   // The timed flush holds the files, not the writer, so that dropping the last writer
   // reference still flushes and closes them at once.
   const Ref<Files> _files;
};

} // namespace Basalt::System
