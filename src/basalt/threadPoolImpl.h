#pragma once
// Hooks between the clock and the pool's timer thread.

namespace Basalt::System::Detail {

// Wakes the timer thread so it reads the newly installed clock.
void NotifyTimersOfClockChange();

} // namespace Basalt::System::Detail
