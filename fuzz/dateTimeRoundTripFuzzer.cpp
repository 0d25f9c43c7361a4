// Any time ToString writes within years 0000 to 9999 parses back to itself; any other is refused,
// so no reader takes a text that this side cannot write again.

#include <basalt/dateTime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Basalt::System::DateTime;

constexpr int64_t FirstWritable = -62'167'219'200'000'000; // 0000-01-01T00:00:00.000000Z
constexpr int64_t LastWritable = 253'402'300'799'999'999;  // 9999-12-31T23:59:59.999999Z

void Check(int64_t micros)
{
   const DateTime time(micros);
   const std::string text = time.ToString();
   DateTime parsed;
   const bool writable = micros >= FirstWritable && micros <= LastWritable;
   if (DateTime::Parse(text, parsed) != writable || (writable && (parsed != time || text.size() != 27))) {
      std::abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   uint64_t raw = 0;
   std::memcpy(&raw, data, std::min(size, sizeof raw));
   Check(static_cast<int64_t>(raw));
   // The same bits folded into the writable range, where most of the work is.
   Check(FirstWritable + static_cast<int64_t>(raw % static_cast<uint64_t>(LastWritable - FirstWritable + 1)));
   return 0;
}
