#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl exec [--timeout S] [--input FILE] [--merge] [--max-output BYTES] -- COMMAND ARGS...: runs
// the command through the command executor, then prints its output on standard output, its error
// output on standard error, and its exit status or failure. Returns the command's exit status, or
// 1 when it has none.
int RunExecCommand(const std::vector<std::string>& arguments);

} // namespace DrCtl
