/*
 * Exceptions take the call stack as raw return addresses when they are built, keep the throwing
 * file and line, and turn the addresses into text only when GetBacktrace is called.
 */
#include <basalt/exception.h>

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace Basalt {

namespace {
constexpr int MaxFrames = 48;
}

// Raw return addresses are cheap to take; they are symbolised only when somebody asks.
struct Throwable::Frames {
   std::array<void*, MaxFrames> addresses;
   int count = 0;
};

Throwable::Throwable(std::string message, const char* file, int line)
   : _message(std::move(message)), _file(file), _line(line)
{
   auto frames = std::make_shared<Frames>();
   // backtrace stores at most MaxFrames addresses, so deeper stacks are cut off; count holds how
   // many were actually written.
   frames->count = backtrace(frames->addresses.data(), MaxFrames);
   _frames = std::move(frames);
}

Throwable::~Throwable() = default;

std::string Throwable::Where() const
{
   // A null file gives an empty location rather than text built from a null pointer.
   if (_file == nullptr) {
      return std::string();
   }
   return std::string(_file) + ":" + std::to_string(_line);
}

std::string Throwable::GetBacktrace() const
{
   if (!_frames || _frames->count == 0) {
      return std::string();
   }
   // backtrace_symbols returns one allocated block with the array and its strings, freed once
   // through std::free; if it returns null, each frame prints as "?".
   std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(_frames->addresses.data(), _frames->count), &std::free);
   std::string text;
   for (int i = 0; i < _frames->count; ++i) {
      text += symbols ? symbols.get()[i] : "?";
      text += '\n';
   }
   return text;
}

SystemException::SystemException(std::string message, int errorCode, const char* file, int line)
   : Exception(std::move(message), file, line), _errorCode(errorCode)
{}

} // namespace Basalt
