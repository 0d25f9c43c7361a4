#pragma once
// Gates: property monitor callbacks wrapped for one gate name never run at the same time, even when
// they come from different registrations or monitors, whose deliveries otherwise run in parallel.

#include <common/propertyMonitor.h>

#include <string>

namespace Dr {

// callback, called through the gate named gateName: calls through one gate run one at a time, in the
// order they reached it, on the thread that found the gate idle (a call that finds it busy is queued
// and made by the thread draining it). An exception from callback is logged and dropped. The gate
// lives while any functor made for its name does.
PropertyMonitor::StatusFunctor MakeGatedStatusFunctor(PropertyMonitor::StatusFunctor callback,
                                                      const std::string& gateName);

// How many functors made by MakeGatedStatusFunctor hold the gate of this name; 0: there is none.
unsigned GetPropertyMonitorGateUseCount(const std::string& gateName);

} // namespace Dr
