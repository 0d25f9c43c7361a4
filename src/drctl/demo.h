#pragma once

namespace Basalt::Service {
class Logger;
}

namespace DrCtl {

// Runs the demonstration, its tasks logging under logger, and returns the process exit code.
int RunDemo(Basalt::Service::Logger* logger);

} // namespace DrCtl
