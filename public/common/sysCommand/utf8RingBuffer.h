#pragma once
// The bounded output buffer of a command run: keeps the most recent bytes of a stream as the read
// blocks they arrived in, and hands them out raw or as UTF-8 text cut at character boundaries.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Dr {

// A read block, shared between the read that fills it and the buffer that keeps it.
using ReadBlock = std::shared_ptr<char[]>;

// The live bytes of one read block.
class ByteBuffer {
public:
   ByteBuffer(ReadBlock buf, unsigned len);

   const char* Data() const { return _buf.get() + _offset; }
   unsigned Size() const { return _size; }
   // Forgets the first n bytes; at least one byte stays.
   void DropFront(unsigned n);

private:
   ReadBlock _buf;
   unsigned _offset = 0;
   unsigned _size;
};

class Utf8RingBuffer {
public:
   explicit Utf8RingBuffer(unsigned maxSize) : _maxSize(maxSize) {}

   // Keeps the first len bytes of block (without copying them), dropping the oldest bytes beyond
   // the maximum.
   void Append(const ReadBlock& block, unsigned len);

   unsigned Size() const { return _size; }
   unsigned MaxSize() const { return _maxSize; }
   // How many of the bytes appended were dropped to stay within the maximum.
   uint64_t Dropped() const { return _dropped; }

   // The kept bytes without the continuation bytes of a character cut off at the front and
   // without an incomplete character at the end. Throws Basalt::InvalidFormatStringException
   // ("Invalid UTF-8") when either end is not UTF-8. Returns out.
   std::string& GetText(std::string& out) const;
   // Every kept byte, in order. Returns out.
   std::vector<char>& GetRaw(std::vector<char>& out) const;

   // How many bytes GetText leaves out at the front and at the end.
   unsigned LeadingPartialBytes() const;
   unsigned TrailingPartialBytes() const;

private:
   unsigned _maxSize;
   unsigned _size = 0;
   uint64_t _dropped = 0;
   std::list<std::shared_ptr<ByteBuffer>> _buffers; // oldest first
};

// The size of the next read block after a read of got bytes into a block of curSize bytes: a
// size is a base of 1..maxSize bytes plus one spare byte. The base doubles (up to maxSize) after a
// read that filled the block and halves (down to 1) after a read of less than half of it.
unsigned NextReadBufferSize(unsigned curSize, unsigned maxSize, unsigned got);

} // namespace Dr
