#pragma once
// Wakes those who wait for served objects to change (the property collector's long polls): a
// property was assigned, an object was registered or withdrawn.
//
// Raising costs one atomic load while nobody waits. The rule that makes this safe: a changer reads
// IsWatched() inside the lock under which it made the change, and raises after releasing it; a
// watcher becomes one (Watcher) before it looks at the objects through those same locks. Then
// either the watcher sees the change, or the changer sees the watcher and raises.

#include <atomic>
#include <cstdint>

namespace Orrery {

class ChangeSignal {
public:
   // Counts as a watcher for its lifetime.
   class Watcher {
   public:
      Watcher();
      ~Watcher();
      Watcher(const Watcher&) = delete;
      Watcher& operator=(const Watcher&) = delete;

      // The raise count to wait past; take it before looking at the objects.
      uint64_t Mark() const;
      // Blocks until the signal was raised after mark was taken (returns at once if it already was).
      void WaitPast(uint64_t mark) const;
   };

   static bool IsWatched() { return _watchers.load(std::memory_order_seq_cst) != 0; }
   // Wakes every watcher.
   static void Raise();

private:
   static std::atomic<int> _watchers;
};

} // namespace Orrery
