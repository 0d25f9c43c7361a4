#include <common/sysCommand/utf8RingBuffer.h>

#include <basalt/exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Dr::NextReadBufferSize;
using Dr::ReadBlock;
using Dr::Utf8RingBuffer;

// A read block holding bytes, with a spare byte behind them as the executor's blocks have.
ReadBlock Block(const std::string& bytes)
{
   ReadBlock block(new char[bytes.size() + 1]);
   std::memcpy(block.get(), bytes.data(), bytes.size());
   block[bytes.size()] = '!';
   return block;
}

Utf8RingBuffer Filled(unsigned maxSize, const std::vector<std::string>& chunks)
{
   Utf8RingBuffer buffer(maxSize);
   for (const std::string& chunk : chunks) {
      buffer.Append(Block(chunk), static_cast<unsigned>(chunk.size()));
   }
   return buffer;
}

std::string Raw(const Utf8RingBuffer& buffer)
{
   std::vector<char> raw;
   buffer.GetRaw(raw);
   return std::string(raw.begin(), raw.end());
}

std::string Text(const Utf8RingBuffer& buffer)
{
   std::string text = "stale";
   return buffer.GetText(text);
}

TEST(Utf8RingBufferTest, KeepsTheMostRecentBytesAcrossBlocks)
{
   struct Case {
      unsigned maxSize;
      std::vector<std::string> chunks;
      std::string kept;
      uint64_t dropped;
   } cases[] = {
      {10, {"abc", "def"}, "abcdef", 0},
      {10, {"abcdef", "ghijkl"}, "cdefghijkl", 2},       // the oldest block loses its front
      {10, {"abc", "def", "ghijklmn"}, "efghijklmn", 4}, // a whole block goes, the next one shrinks
      {10, {"abc", "0123456789XY"}, "23456789XY", 5},    // a block larger than the maximum
      {4, {"ab", "", "cd", "e"}, "bcde", 1},             // empty reads add nothing
      {0, {"abc", "de"}, "", 5},
   };
   for (const Case& c : cases) {
      const Utf8RingBuffer buffer = Filled(c.maxSize, c.chunks);
      EXPECT_EQ(c.kept, Raw(buffer)) << c.kept;
      EXPECT_EQ(c.kept.size(), buffer.Size());
      EXPECT_EQ(c.dropped, buffer.Dropped()) << c.kept;
   }
}

TEST(Utf8RingBufferTest, TextLeavesOutPartialCharactersAtBothEnds)
{
   struct Case {
      const char* name;
      std::vector<std::string> chunks;
      std::string text;
      unsigned leading;
      unsigned trailing;
   } cases[] = {
      {"ascii", {"hello"}, "hello", 0, 0},
      {"empty", {}, "", 0, 0},
      {"cut inside a 3-byte character", {"\x82\xAC", "abc"}, "abc", 2, 0},
      {"cut spread over blocks", {"\x9F", "\x98\x80", "x"}, "x", 3, 0},
      {"ends inside a character", {"abc\xE2\x82"}, "abc", 0, 2},
      {"ends inside a character over blocks", {"ab\xF0", "\x9F\x98"}, "ab", 0, 3},
      {"ends in a whole 4-byte character", {"a\xF0\x9F\x98\x80"}, "a\xF0\x9F\x98\x80", 0, 0},
      {"ends in a whole 2-byte character", {"\xC3\xA9"}, "\xC3\xA9", 0, 0},
      {"only an incomplete character", {"\xE2"}, "", 0, 1},
      {"cut at both ends", {"\xA9z\xC3"}, "z", 1, 1},
      {"invalid bytes inside are not looked at", {"a\xFF\xC0z"}, "a\xFF\xC0z", 0, 0},
   };
   for (const Case& c : cases) {
      const Utf8RingBuffer buffer = Filled(100, c.chunks);
      EXPECT_EQ(c.text, Text(buffer)) << c.name;
      EXPECT_EQ(c.leading, buffer.LeadingPartialBytes()) << c.name;
      EXPECT_EQ(c.trailing, buffer.TrailingPartialBytes()) << c.name;
   }
}

TEST(Utf8RingBufferTest, EndsThatAreNotUtf8AreRefusedWhileTheRawBytesStay)
{
   const std::vector<std::vector<std::string>> cases = {
      {std::string("\0abc", 4)},     // NUL first
      {std::string("abc\0", 4)},     // NUL last
      {"\xC0" "abc"}, {"abc\xC1"}, {"\xF5" "abc"}, {"abc\xFF"},
      {"\x80\x80"},                  // nothing but continuation bytes
      {"\x80\x80", "\x80\x80z"},     // four continuation bytes before the first character
      {"z\x80\x80\x80\x80"},         // four continuation bytes at the end
      {"a\xC3\xA9\xA9"},             // a 2-byte character with three bytes
   };
   for (const auto& chunks : cases) {
      const Utf8RingBuffer buffer = Filled(100, chunks);
      try {
         Text(buffer);
         ADD_FAILURE() << "accepted " << ::testing::PrintToString(chunks);
      } catch (const Basalt::InvalidFormatStringException& e) {
         EXPECT_STREQ("Invalid UTF-8", e.what());
      }
      std::string all;
      for (const std::string& chunk : chunks) {
         all += chunk;
      }
      EXPECT_EQ(all, Raw(buffer));
   }
}

TEST(Utf8RingBufferTest, OutputLongerThanTheMaximumKeepsWholeCharactersOfTheNewestBytes)
{
   std::string output = "start";
   for (int i = 0; i < 1000; ++i) {
      output += "\xC3\xA9"; // é
   }
   Utf8RingBuffer buffer(101);
   for (size_t at = 0; at < output.size(); at += 64) {
      const std::string chunk = output.substr(at, 64);
      buffer.Append(Block(chunk), static_cast<unsigned>(chunk.size()));
   }
   EXPECT_EQ(output.substr(output.size() - 101), Raw(buffer));
   std::string expected;
   for (int i = 0; i < 50; ++i) {
      expected += "\xC3\xA9";
   }
   EXPECT_EQ(expected, Text(buffer));
}

TEST(Utf8RingBufferTest, ReadBlocksGrowWhenFilledAndShrinkWhenReadsAreSmall)
{
   struct Case {
      unsigned current;
      unsigned got;
      unsigned next;
   } cases[] = {
      {4097, 4097, 8193}, // filled: doubles
      {8193, 8193, 8193}, // filled at the largest size: stays
      {4097, 100, 2049},  // small: halves
      {4097, 2046, 2049}, // just under half
      {4097, 2047, 4097}, // half: stays
      {4097, 4096, 4097}, // all but the spare byte: stays
      {1025, 1025, 2049}, // standard error's first block filled
      {3, 0, 3},          // base 2 never halves to 1 on an empty read (0 + 1 < 1 is false)
      {5, 0, 3},
      {2, 2, 3},          // the smallest block grows again
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.next, NextReadBufferSize(c.current, 8192, c.got)) << c.current << " got " << c.got;
   }
   // One-byte reads take the block down to a base of 4 (2 < 4 / 2 no longer holds).
   unsigned size = 4097;
   for (int i = 0; i < 20; ++i) {
      size = NextReadBufferSize(size, 8192, 1);
   }
   EXPECT_EQ(5u, size);
}

TEST(Utf8RingBufferDeathTest, AnEmptyBlockIsABug)
{
   EXPECT_DEATH(Dr::ByteBuffer(Block("x"), 0), "len>0");
   EXPECT_DEATH(NextReadBufferSize(8194, 8192, 1), "curSize - 1 <= maxSize");
}

} // namespace
