#pragma once
// Broken internal invariants: reported once, then the process ends.

namespace Basalt {

// Logs the expression and the source path (relative to the source tree, without extension), then
// calls the process-wide failure handler. Never returns.
[[noreturn]] void RunTimeFailure(const char* expression, const char* file, int line);

// A handler must not return; if it does, the process aborts. Returns the previous handler.
using FailureHandler = void (*)(const char* expression, const char* sourcePath, int line);
FailureHandler SetFailureHandler(FailureHandler handler);

// "src/common/simpleTask" from "/any/where/src/common/simpleTask.cpp".
const char* SourcePathOf(const char* file, char* buffer, unsigned bufferSize);

} // namespace Basalt

#define BASALT_ASSERT(expr) \
   ((expr) ? static_cast<void>(0) : ::Basalt::RunTimeFailure(#expr, __FILE__, __LINE__))
#define BASALT_NOT_REACHED() ::Basalt::RunTimeFailure("NOT_REACHED", __FILE__, __LINE__)
