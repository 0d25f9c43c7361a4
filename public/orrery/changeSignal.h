#pragma once
// What the served objects of one adapter server did, for those who wait on them (the property
// collector's long polls): a property was assigned, an object was registered or withdrawn.
//
// Each change is noted with its object's identifier under a count that only grows. The rule that
// makes this safe: a changer notes a change once it is in place; a reader takes Mark() before it
// looks at the objects. Then either the reader's look sees the change, or the note comes after the
// mark and GetChangesSince(mark) names the object. Raise wakes the waiters without a change: a poll
// has other reasons to look again (a cancel, a newer poll, its caller gone).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Orrery {

class ChangeSignal {
public:
   // Object id changed, came or went; wakes every waiter unless wake is false: then the change
   // waits for each waiter's next look for another reason, for a caller that knows that no waiter
   // needs it before then.
   void Note(const std::string& id, bool wake = true);
   // Wakes every waiter.
   void Raise();

   // The count to wait past and to ask changes since; take it before looking at the objects.
   uint64_t Mark() const;
   // Blocks until a waking note or a raise came after mark (returns at once if one already did).
   void WaitPast(uint64_t mark) const;
   // The same, but no later than the process clock's deadlineMicros.
   void WaitPast(uint64_t mark, int64_t deadlineMicros) const;
   // The identifiers noted after mark (one may come more than once); false when more came since
   // than the signal remembers: then any object may have changed.
   bool GetChangesSince(uint64_t mark, std::vector<std::string>& ids) const;

private:
   static constexpr size_t Remembered = 4096;

   mutable std::mutex _mutex;
   mutable std::condition_variable _raised;
   uint64_t _count = 0;
   uint64_t _woken = 0; // the count at the latest waking note or raise
   uint64_t _forgotten = 0; // notes up to this count are no longer remembered
   std::deque<std::pair<uint64_t, std::string>> _notes; // the latest, by count
};

} // namespace Orrery
