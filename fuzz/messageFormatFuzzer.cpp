// Any format string is filled without reading past its arguments.

#include <basalt/messageFormatter.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string format(reinterpret_cast<const char*>(data), size);
   (void)Basalt::Service::MessageFormatter::ASPrint(format, "one", 2, std::string("three"));
   (void)Basalt::Service::MessageFormatter::ASPrint(format);
   return 0;
}
