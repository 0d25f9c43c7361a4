#pragma once

namespace DrCtl {

// Runs the demonstration and returns the process exit code.
int RunDemo();

} // namespace DrCtl
