// Control commands: every line is answered, none brings the simulator down. Each input drives a
// simulator of its own, so that a finding does not depend on the inputs before it; its inventory is
// small so that making one per input stays cheap, with one object of each kind the commands touch.

#include <hubsim/controlConsole.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

const char* const Inventory = R"({
  "rootFolder": "group-d1",
  "objects": {
    "group-d1": {"type": "Folder", "name": "Datacenters", "childType": ["Folder", "Datacenter"],
                 "childEntity": ["datacenter-1"]},
    "datacenter-1": {"type": "Datacenter", "name": "dc-east", "vmFolder": "group-v1", "hostFolder": "group-h1",
                     "datastore": ["datastore-1", "datastore-2"]},
    "group-v1": {"type": "Folder", "name": "vm", "childType": ["Folder", "VirtualMachine"], "childEntity": ["vm-101"]},
    "group-h1": {"type": "Folder", "name": "host", "childType": ["Folder", "ComputeResource"], "childEntity": ["domain-s1"]},
    "domain-s1": {"type": "ComputeResource", "name": "node-11", "host": ["host-11"], "datastore": ["datastore-1"]},
    "host-11": {"type": "HostSystem", "name": "node-11.east.lab",
                "runtime": {"connectionState": "connected", "powerState": "poweredOn", "inMaintenanceMode": false},
                "vm": ["vm-101"], "datastore": ["datastore-1", "datastore-2"]},
    "vm-101": {"type": "VirtualMachine", "name": "web-01",
               "config": {"name": "web-01", "template": false, "files": {"vmPathName": "[shared-1] web-01/web-01.cfg"}},
               "runtime": {"host": "host-11", "connectionState": "connected", "powerState": "poweredOn"},
               "datastore": ["datastore-1"]},
    "datastore-1": {"type": "Datastore", "name": "shared-1", "summary": {"datastore": "datastore-1", "name": "shared-1",
                    "url": "ds:///volumes/shared-1/", "capacity": 1099511627776, "freeSpace": 536870912000,
                    "accessible": true, "multipleHostAccess": true, "type": "NFS"}},
    "datastore-2": {"type": "Datastore", "name": "local-2"}
  }
})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   HubSim::HubOptions options;
   options.fixtureJson = Inventory;
   HubSim::Hub hub(options);
   HubSim::ControlConsole console(hub);
   std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
   std::string line;
   while (std::getline(lines, line) && !console.IsDone()) {
      console.Execute(line);
   }
   return 0;
}
