#include <basalt/runTimeFailure.h>

#include <basalt/logger.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Basalt {

namespace {

void AbortHandler(const char*, const char*, int)
{
   std::abort();
}

std::atomic<FailureHandler> failureHandler{&AbortHandler};

} // namespace

const char* SourcePathOf(const char* file, char* buffer, unsigned bufferSize)
{
   const char* start = file;
   for (const char* root : {"/src/", "/public/", "/tests/", "/bench/"}) {
      if (const char* found = std::strstr(file, root)) {
         start = found + 1;
         break;
      }
   }
   std::snprintf(buffer, bufferSize, "%s", start);
   if (char* dot = std::strrchr(buffer, '.'); dot != nullptr && std::strchr(dot, '/') == nullptr) {
      *dot = '\0';
   }
   return buffer;
}

void RunTimeFailure(const char* expression, const char* file, int line)
{
   char path[512];
   SourcePathOf(file, path, sizeof path);
   Service::LogInternal(Service::GetDefaultLogger(), 2, "Run-time failure: \"%1\" at %2:%3",
                        expression, path, line);
   failureHandler.load()(expression, path, line);
   std::abort();
}

FailureHandler SetFailureHandler(FailureHandler handler)
{
   return failureHandler.exchange(handler != nullptr ? handler : &AbortHandler);
}

} // namespace Basalt
