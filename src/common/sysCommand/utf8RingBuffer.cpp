/*
 * Keeps the last bytes of a command's output up to a size limit, as a queue of read blocks trimmed
 * at the front when the limit is passed, and counts the bytes dropped. Reading it as text cuts
 * away an incomplete UTF-8 character at either end, which can be left by trimming at the front or
 * by a read that stopped mid-character at the back. It throws when the bytes around those ends are
 * not UTF-8. NextReadBufferSize picks the next read block size from how much the last read
 * brought.
 */
#include <common/sysCommand/utf8RingBuffer.h>

#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>

#include <algorithm>

namespace Dr {

namespace {

// A character takes at most four bytes, so more continuation bytes in a row are never UTF-8.
constexpr unsigned MaxContinuationBytes = 3;

enum class ByteClass { Invalid, Start, Continuation };

// NUL, the overlong leads C0 and C1, and F5 and above are rejected. Bytes 80 to BF are
// continuation bytes, and every other byte starts a character.
ByteClass ClassOf(unsigned char byte)
{
   if (byte == 0x00 || byte == 0xC0 || byte == 0xC1 || byte >= 0xF5) {
      return ByteClass::Invalid;
   }
   return byte < 0x80 || byte >= 0xC2 ? ByteClass::Start : ByteClass::Continuation;
}

unsigned SequenceLength(unsigned char start)
{
   // Example: E2 starts a three-byte character and F0 a four-byte one.
   return start < 0x80 ? 1 : start < 0xE0 ? 2 : start < 0xF0 ? 3 : 4;
}

[[noreturn]] void ThrowInvalid()
{
   BASALT_THROW(Basalt::InvalidFormatStringException, "Invalid UTF-8");
}

} // namespace

ByteBuffer::ByteBuffer(ReadBlock buf, unsigned len) : _size(len)
{
   BASALT_ASSERT(buf.get()!=0);
   BASALT_ASSERT(len>0);
   _buf = std::move(buf);
}

void ByteBuffer::DropFront(unsigned n)
{
   // Strictly less than the size, so a buffer is never left empty; Append pops whole buffers
   // instead.
   BASALT_ASSERT(n < _size);
   _offset += n;
   _size -= n;
}

void Utf8RingBuffer::Append(const ReadBlock& block, unsigned len)
{
   if (len == 0) {
      return;
   }
   _buffers.push_back(std::make_shared<ByteBuffer>(block, len));
   // Example: with _maxSize 10 and _size 8, appending 5 bytes leaves room 2, so 3 bytes are
   // dropped from the oldest buffers and _size stays at 10.
   const unsigned room = _maxSize - _size;
   if (room >= len) {
      _size += len;
      return;
   }
   unsigned excess = len - room;
   _dropped += excess;
   _size = _maxSize;
   while (excess > 0) {
      ByteBuffer& oldest = *_buffers.front();
      if (oldest.Size() <= excess) {
         excess -= oldest.Size();
         _buffers.pop_front();
      } else {
         oldest.DropFront(excess);
         excess = 0;
      }
   }
}

unsigned Utf8RingBuffer::LeadingPartialBytes() const
{
   // Counts the continuation bytes before the first start byte, which are the tail of a character
   // cut off by dropping; more than three means the data is not UTF-8.
   unsigned continuation = 0;
   for (const auto& buffer : _buffers) {
      for (unsigned i = 0; i < buffer->Size(); ++i) {
         switch (ClassOf(static_cast<unsigned char>(buffer->Data()[i]))) {
         case ByteClass::Invalid:
            ThrowInvalid();
         case ByteClass::Start:
            if (continuation > MaxContinuationBytes) {
               ThrowInvalid();
            }
            return continuation;
         case ByteClass::Continuation:
            ++continuation;
         }
      }
      if (continuation > MaxContinuationBytes) {
         ThrowInvalid();
      }
   }
   // Nothing but continuation bytes: no character starts anywhere.
   if (_size > 0) {
      ThrowInvalid();
   }
   return 0;
}

unsigned Utf8RingBuffer::TrailingPartialBytes() const
{
   unsigned continuation = 0;
   for (auto buffer = _buffers.rbegin(); buffer != _buffers.rend(); ++buffer) {
      // Walks backward from the last byte to the start of the final character.
      for (unsigned i = (*buffer)->Size(); i-- > 0;) {
         const auto byte = static_cast<unsigned char>((*buffer)->Data()[i]);
         switch (ClassOf(byte)) {
         case ByteClass::Invalid:
            ThrowInvalid();
         case ByteClass::Continuation:
            if (++continuation > MaxContinuationBytes) {
               ThrowInvalid();
            }
            break;
         case ByteClass::Start: {
            const unsigned have = continuation + 1;
            const unsigned length = SequenceLength(byte);
            if (have > length) {
               ThrowInvalid();
            }
            // Example: an ending of E2 82 gives have 2 against length 3, so those 2 bytes are cut,
            // while E2 82 AC is complete and nothing is cut.
            return have == length ? 0 : have;
         }
         }
      }
   }
   if (_size > 0) {
      ThrowInvalid();
   }
   return 0;
}

std::string& Utf8RingBuffer::GetText(std::string& out) const
{
   const unsigned first = LeadingPartialBytes();
   const unsigned last = TrailingPartialBytes();
   BASALT_ASSERT(first + last <= _size);
   out.clear();
   // Everything is partial, as with a lone E2, so the text is empty.
   if (first + last == _size) {
      return out;
   }
   const unsigned end = _size - last;
   out.reserve(end - first);
   unsigned position = 0; // of the current buffer's first byte
   for (const auto& buffer : _buffers) {
      // Each buffer contributes the part of [first, end) that falls within its own range of
      // positions.
      const unsigned from = std::max(first, position);
      const unsigned to = std::min(end, position + buffer->Size());
      if (from < to) {
         out.append(buffer->Data() + (from - position), to - from);
      }
      position += buffer->Size();
   }
   return out;
}

std::vector<char>& Utf8RingBuffer::GetRaw(std::vector<char>& out) const
{
   out.clear();
   out.reserve(_size);
   for (const auto& buffer : _buffers) {
      out.insert(out.end(), buffer->Data(), buffer->Data() + buffer->Size());
   }
   BASALT_ASSERT(out.size() == _size);
   return out;
}

// Sizes include one extra byte, and base is the size without it. A read larger than base, which
// only a full block can give, doubles base up to maxSize. A read under half of base halves it, to
// at least 1. Example: from 4097, a 4097-byte read gives 8193 when maxSize allows, and a 100-byte
// read gives 2049.
unsigned NextReadBufferSize(unsigned curSize, unsigned maxSize, unsigned got)
{
   BASALT_ASSERT(curSize >= 2);
   BASALT_ASSERT(curSize - 1 <= maxSize);
   const unsigned base = curSize - 1;
   unsigned next = base;
   if (got > base) {
      next = std::min(2 * base, maxSize);
   } else if (got + 1 < base / 2) {
      next = std::max(base / 2, 1u);
   }
   return next + 1;
}

} // namespace Dr
