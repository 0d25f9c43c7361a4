#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl exec [--timeout S] [--input FILE] [--merge] [--max-output BYTES] [--env NAME=VALUE]...
// [--cwd DIR] -- COMMAND ARGS...: runs the command through the command executor, then prints its
// output on standard output, its error output on standard error, how much of either was dropped,
// and its exit status or failure. Returns the command's exit status, 124 when it ran out of time,
// or 1 when it has none.
int RunExecCommand(const std::vector<std::string>& arguments);

} // namespace DrCtl
