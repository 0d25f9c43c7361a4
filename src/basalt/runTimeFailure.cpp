/*
 * Handles a failed run-time check: it shortens the source path, logs the failure, calls the
 * installed handler and then aborts. The handler is held in an atomic, so SetFailureHandler may
 * swap it while another thread fails.
 */
#include <basalt/runTimeFailure.h>

#include <basalt/logger.h>

#include <algorithm>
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

// Copies the part of the path that starts at the latest source root, with any extension removed.
// For example, "/home/dev/src/dr/tests/a/b.cpp" becomes "tests/a/b".
const char* SourcePathOf(const char* file, char* buffer, unsigned bufferSize)
{
   // With no room even for the terminator, the buffer is left as it is.
   if (bufferSize == 0) {
      return buffer;
   }
   // The source tree's folder nearest to the file: the checkout itself may lie under a folder of
   // the same name ("/home/dev/src/dr/tests/...").
   const char* start = file;
   for (const char* root : {"/src/", "/public/", "/tests/", "/bench/"}) {
      for (const char* found = std::strstr(file, root); found != nullptr; found = std::strstr(found + 1, root)) {
         start = std::max(start, found + 1);
      }
   }
   // snprintf truncates at bufferSize-1 bytes and always terminates the string.
   std::snprintf(buffer, bufferSize, "%s", start);
   // A dot is removed only when no '/' follows it, so "dir.v2/file" keeps its dot.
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
   // This runs if the handler returns, so RunTimeFailure never returns.
   std::abort();
}

FailureHandler SetFailureHandler(FailureHandler handler)
{
   // Passing null restores the abort handler. The previous handler is returned so that a caller
   // can put it back.
   return failureHandler.exchange(handler != nullptr ? handler : &AbortHandler);
}

} // namespace Basalt
