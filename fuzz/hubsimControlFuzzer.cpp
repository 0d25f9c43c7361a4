// Control commands: every line is answered, none brings the simulator down. Each input drives a
// simulator of its own, so that a finding does not depend on the inputs before it.

#include <hubsim/controlConsole.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   HubSim::Hub hub{HubSim::HubOptions()};
   HubSim::ControlConsole console(hub);
   std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
   std::string line;
   while (std::getline(lines, line) && !console.IsDone()) {
      console.Execute(line);
   }
   return 0;
}
