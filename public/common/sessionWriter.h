#pragma once
// The application log's writer: tags continuation lines with the client session, ends lines with
// CR LF, and keeps the console's share of one write to a bounded size.

#include <basalt/logger.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Dr {

class SessionWriter : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   // Console output of one write stops after this many bytes.
   static constexpr size_t ConsoleLimit = 2048;

   // commonWriter receives every byte and is required (Basalt::NotInitializedException
   // otherwise); consoleWriter may be null.
   SessionWriter(Basalt::Service::Writer* commonWriter, Basalt::Service::Writer* consoleWriter);

   using Writer::Write;
   // Carriage returns in buffer are dropped; every line feed becomes CR LF. Each line after the
   // first gets the tag of the writing thread: "[??] " on a thread the runtime does not know
   // (Basalt::System::ThisThreadExists), "[#N] " under a session (N numbers the sessions in the
   // order they first needed a tag), nothing otherwise.
   void Write(const char* buffer, size_t length) override;
   // Closes the common writer, then the console writer; later writes are dropped.
   void Close() override;

private:
   std::string SessionTagLocked();
   void EmitLocked(const std::string& text, size_t offset, size_t length);
   void EmitToConsoleLocked(const std::string& text, size_t offset, size_t length);

   const Basalt::Ref<Basalt::Service::Writer> _commonWriter;
   const Basalt::Ref<Basalt::Service::Writer> _consoleWriter;
   // One write is handled whole under this lock: the continuation flag and the session table
   // are shared by all writing threads, and lines of two writes must not interleave.
   std::mutex _mutex;
   bool _closed = false;
   std::map<std::string, uint32_t> _sessionNumbers;
   uint32_t _nextSessionNumber = 1;
   bool _continuation = false;
};

} // namespace Dr
