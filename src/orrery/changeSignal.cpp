/*
 * Counts noted changes by object identifier in a bounded history, and lets threads wait until the
 * count passes a mark they took. Only a note made with wake, or a call to Raise, advances the wake
 * point, so quiet notes are recorded without waking anyone.
 */
#include <orrery/changeSignal.h>

#include <basalt/clock.h>

namespace Orrery {

void ChangeSignal::Note(const std::string& id, bool wake)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _notes.emplace_back(++_count, id);
      if (_notes.size() > Remembered) {
         // _forgotten holds the newest count dropped from the history, and GetChangesSince refuses
         // any mark before it.
         _forgotten = _notes.front().first;
         _notes.pop_front();
      }
      if (wake) {
         _woken = _count;
      }
   }
   if (wake) {
      _raised.notify_all();
   }
}

void ChangeSignal::Raise()
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _woken = ++_count;
   }
   _raised.notify_all();
}

uint64_t ChangeSignal::Mark() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _count;
}

void ChangeSignal::WaitPast(uint64_t mark) const
{
   std::unique_lock<std::mutex> lock(_mutex);
   _raised.wait(lock, [&] { return _woken > mark; });
}

void ChangeSignal::WaitPast(uint64_t mark, int64_t deadlineMicros) const
{
   Basalt::System::Clock* clock = Basalt::System::GetClock();
   std::unique_lock<std::mutex> lock(_mutex);
   // The loop absorbs spurious wakeups and checks the clock, so the wait ends by the deadline even
   // if nothing is raised.
   while (_woken <= mark && clock->NowMicros() < deadlineMicros) {
      clock->WaitUntil(_raised, lock, deadlineMicros);
   }
}

bool ChangeSignal::GetChangesSince(uint64_t mark, std::vector<std::string>& ids) const
{
   ids.clear();
   std::lock_guard<std::mutex> lock(_mutex);
   if (mark < _forgotten) {
      return false;
   }
   for (auto note = _notes.rbegin(); note != _notes.rend() && note->first > mark; ++note) {
      ids.push_back(note->second);
   }
   return true;
}

} // namespace Orrery
