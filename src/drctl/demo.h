#pragma once

#include <string>
#include <vector>

namespace Basalt::Service {
class Logger;
}

namespace DrCtl {

// Runs the demonstration, its tasks logging under logger, and returns the process exit code. args:
// none for every scene, "--list" to name them, or a scene's name.
int RunDemo(Basalt::Service::Logger* logger, const std::vector<std::string>& args);

} // namespace DrCtl
