#pragma once
// Runs functors on the thread pool in the order they were scheduled, a bounded number at a time.

#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/object.h>
#include <basalt/threadSafety.h>

#include <boost/function.hpp>

#include <cstdint>
#include <deque>

namespace Dr {

// Functors start in scheduling order, each under the session of the thread that scheduled it; at
// most the concurrency limit of them run at once. With the default limit of one the scheduler is
// a serial work queue: each functor ends before the next starts.
//
// The lock guards only the queue and the number of workers. Functors and the drained callback run
// without it, so a functor may take it, and may schedule more functors.
class FunctorScheduler : public Basalt::ObjectImpl {
public:
   using Function = boost::function<void()>;

   // mutex is kept and may be shared with the caller's other objects: scheduling, flushing and
   // the workers' queue steps then wait for the caller's critical sections on it, and the other
   // way round. drainedCallback is called by each worker that stops because it found the queue
   // empty; an empty one stands for no callback. concurrencyLimit must be at least 1.
   FunctorScheduler(Basalt::System::LockableObject* mutex, int concurrencyLimit, const Function& drainedCallback);
   // As above, with a mutex of the scheduler's own.
   explicit FunctorScheduler(int concurrencyLimit = 1, const Function& drainedCallback = DoNothing);

   // Exceptions that leave a functor reach the thread pool, which logs them; the functors after
   // it still run.
   void ScheduleFunctor(const Basalt::Functor<void()>& functor);
   // functor must not be empty.
   void ScheduleFunctor(const Function& functor);
   // Drops every functor still waiting; those already running go on.
   void FlushFunctorQueue();

private:
   static Basalt::Functor<void()> WrapSession(const Basalt::Functor<void()>& functor);
   static Basalt::Functor<void()> WrapSession(const Function& functor);
   void EnqueueFunctor(Basalt::Functor<void()> functor);
   bool DequeueFunctor(Basalt::Functor<void()>& functor);
   // Queues one pool work item that drains the queue; the caller has counted it as a worker.
   void QueueWorker();
   void ProcessFunctors();
   static void DoNothing() {}

   const Basalt::Ref<Basalt::System::LockableObject> _mutex;
   std::deque<Basalt::Functor<void()>> _queue BASALT_GUARDED_BY(_mutex.Get());
   int32_t _workers BASALT_GUARDED_BY(_mutex.Get()) = 0;
   const int32_t _concurrencyLimit;
   const Function _drainedCallback;
};

} // namespace Dr
