#include <common/sessionWriter.h>

#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>
#include <basalt/runtimeThread.h>
#include <orrery/activation.h>

#include <algorithm>
#include <cstring>

namespace Dr {

SessionWriter::SessionWriter(Basalt::Service::Writer* commonWriter, Basalt::Service::Writer* consoleWriter)
   : _commonWriter(commonWriter), _consoleWriter(consoleWriter)
{
   if (!_commonWriter) {
      BASALT_THROW(Basalt::NotInitializedException, "Not initialized");
   }
}

void SessionWriter::Write(const char* buffer, size_t length)
{
   std::string text(buffer, length);
   // Lines seldom hold a carriage return: look for one before moving bytes around it.
   if (std::memchr(buffer, '\r', length) != nullptr) {
      std::erase(text, '\r');
   }
   std::lock_guard<std::mutex> lock(_mutex);
   if (_closed) {
      return;
   }
   BASALT_ASSERT(_commonWriter);
   // The first line of a write carries no tag: the logger's own line prefix starts it.
   for (size_t p = 0; p < text.size();) {
      if (_continuation) {
         text.insert(p, SessionTagLocked());
         _continuation = false;
      }
      const size_t i = text.find('\n', p);
      if (i == std::string::npos) {
         EmitLocked(text, p, text.size() - p);
         return;
      }
      if (i == text.size() - 1) {
         text[i] = '\r';
         text.push_back('\n');
         EmitLocked(text, p, text.size() - p);
         return;
      }
      text.insert(i, 1, '\r');
      EmitLocked(text, p, i + 2 - p);
      p = i + 2;
      _continuation = true;
   }
}

void SessionWriter::Close()
{
   std::lock_guard<std::mutex> lock(_mutex);
   _commonWriter->Close();
   if (_consoleWriter) {
      _consoleWriter->Close();
   }
   _closed = true;
}

std::string SessionWriter::SessionTagLocked()
{
   if (!Basalt::System::ThisThreadExists()) {
      return "[??] ";
   }
   const Orrery::Activation* activation = Orrery::GetCurrentActivation();
   const Orrery::Session* session = activation != nullptr ? activation->GetSession() : nullptr;
   if (session == nullptr) {
      return std::string();
   }
   const auto [entry, added] = _sessionNumbers.try_emplace(session->GetKey(), _nextSessionNumber);
   if (added) {
      ++_nextSessionNumber;
   }
   return "[#" + std::to_string(entry->second) + "] ";
}

void SessionWriter::EmitLocked(const std::string& text, size_t offset, size_t length)
{
   _commonWriter->Write(text.data() + offset, length);
   if (_consoleWriter && offset < ConsoleLimit) {
      EmitToConsoleLocked(text, offset, length);
   }
}

// A message that reaches the limit ends on the console with a note saying so, and keeps its line
// end so the next message starts on a line of its own.
void SessionWriter::EmitToConsoleLocked(const std::string& text, size_t offset, size_t length)
{
   const size_t sent = std::min(length, ConsoleLimit - offset);
   _consoleWriter->Write(text.data() + offset, sent);
   if (offset + length < ConsoleLimit) {
      return;
   }
   std::string notice;
   if (text[offset + sent - 1] == '\r') {
      notice += '\n';
   }
   notice += "... (WARNING: the message was too long and was truncated to " + std::to_string(ConsoleLimit) + " bytes)";
   if (text[offset + length - 1] == '\n') {
      notice += "\r\n";
   }
   _consoleWriter->Write(notice.data(), notice.size());
}

} // namespace Dr
