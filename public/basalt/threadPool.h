#pragma once
// The process-wide thread pool: work now, or after a delay on the process clock.

#include <basalt/functor.h>
#include <basalt/object.h>

#include <cstdint>

namespace Basalt::System {

class ScheduledItem : public virtual Object {
public:
   // True exactly when the item will not run: it had neither started nor been cancelled before.
   virtual bool Cancel() = 0;
};

class ThreadPool {
public:
   using Work = Functor<void()>;

   // Runs work soon, in queue order with the other queued items.
   virtual void QueueWork(Work work) = 0;
   // Runs work once the process clock has moved delayMicros on.
   void ScheduleWork(const Work& work, int64_t delayMicros, Ref<ScheduledItem>& item);
   // Runs work once the process clock reads dueMicros. A caller that keeps its own schedule passes
   // the time itself: a delay computed from it would meet a clock that has moved on meanwhile.
   virtual void ScheduleWorkAt(const Work& work, int64_t dueMicros, Ref<ScheduledItem>& item) = 0;
   // Whether the calling thread is one of the pool's.
   virtual bool ThisThreadExists() const = 0;

protected:
   virtual ~ThreadPool() = default;
};

ThreadPool* GetThreadPool();

} // namespace Basalt::System
