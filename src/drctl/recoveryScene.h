#pragma once
// The demo's recovery walk-through on its simulated Hub.

#include "demoScene.h"

namespace Basalt::Service {
class Logger;
}

namespace DrCtl {

// A local "recover" task that powers the Hub's machines on through Hub tasks within the per-Hub
// limit, watched as one group; one fails, one is cancelled, the link drops and comes back.
void RunRecoveryScene(Basalt::Service::Logger* logger, Console& console, Simulator& simulator);

} // namespace DrCtl
