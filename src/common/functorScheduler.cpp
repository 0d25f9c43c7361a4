#include <common/functorScheduler.h>

#include <common/sessionPreservingFunctor.h>

#include <basalt/runTimeFailure.h>
#include <basalt/scopedLock.h>
#include <basalt/threadPool.h>

#include <utility>

namespace Dr {

using Basalt::Ref;
using Basalt::System::LockableObject;
using Basalt::System::ScopedLock;

namespace {

class OwnMutex : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {};

LockableObject* CheckedMutex(LockableObject* mutex)
{
   BASALT_ASSERT(mutex != 0);
   return mutex;
}

int CheckedLimit(int concurrencyLimit)
{
   // Below one no worker would ever start, and every functor would wait for ever.
   BASALT_ASSERT(concurrencyLimit >= 1);
   return concurrencyLimit;
}

// The runtime's functor, checked for emptiness at once on the scheduling thread rather than when a
// pool thread comes to call it.
class NonEmptyFunctor : public Basalt::Functor<void()> {
public:
   explicit NonEmptyFunctor(const Basalt::Functor<void()>& functor) : Functor(functor) { BASALT_ASSERT(!IsNull()); }
};

} // namespace

FunctorScheduler::FunctorScheduler(LockableObject* mutex, int concurrencyLimit, const Function& drainedCallback)
   : _mutex(CheckedMutex(mutex)),
     _concurrencyLimit(CheckedLimit(concurrencyLimit)),
     _drainedCallback(drainedCallback.empty() ? Function(&DoNothing) : drainedCallback)
{}

FunctorScheduler::FunctorScheduler(int concurrencyLimit, const Function& drainedCallback)
   : FunctorScheduler(new OwnMutex, concurrencyLimit, drainedCallback)
{}

void FunctorScheduler::ScheduleFunctor(const Basalt::Functor<void()>& functor)
{
   EnqueueFunctor(WrapSession(functor));
}

void FunctorScheduler::ScheduleFunctor(const Function& functor)
{
   BASALT_ASSERT(!functor.empty());
   EnqueueFunctor(WrapSession(functor));
}

void FunctorScheduler::FlushFunctorQueue()
{
   // Released after the lock: a functor's captures may take it when they go.
   std::deque<Basalt::Functor<void()>> dropped;
   ScopedLock lock(_mutex.Get());
   dropped.swap(_queue);
}

// The runtime's functor holds any callable, a boost::function too, mostly without an allocation of
// its own; so the functor goes into the queue as it is, inside the session wrapper only when there
// is a session to carry.
Basalt::Functor<void()> FunctorScheduler::WrapSession(const Basalt::Functor<void()>& functor)
{
   return PreserveSession(static_cast<Basalt::Functor<void()>&&>(NonEmptyFunctor(functor)));
}

Basalt::Functor<void()> FunctorScheduler::WrapSession(const Function& functor)
{
   return PreserveSession(Basalt::Functor<void()>(functor));
}

void FunctorScheduler::EnqueueFunctor(Basalt::Functor<void()> functor)
{
   ScopedLock lock(_mutex.Get());
   _queue.push_back(std::move(functor));
   if (_workers < _concurrencyLimit) {
      QueueWorker();
      ++_workers;
   }
}

bool FunctorScheduler::DequeueFunctor(Basalt::Functor<void()>& functor)
{
   ScopedLock lock(_mutex.Get());
   if (_queue.empty()) {
      --_workers;
      return false;
   }
   functor = std::move(_queue.front());
   _queue.pop_front();
   return true;
}

void FunctorScheduler::QueueWorker()
{
   Basalt::System::GetThreadPool()->QueueWork([self = Ref<FunctorScheduler>(this)] { self->ProcessFunctors(); });
}

void FunctorScheduler::ProcessFunctors()
{
   Basalt::Functor<void()> functor;
   while (DequeueFunctor(functor)) {
      try {
         functor();
      } catch (...) {
         // The exception ends this work item, but not the worker's turn: a fresh item takes over
         // the worker's place, so the functors behind this one still run.
         QueueWorker();
         throw;
      }
      functor.Clear();
   }
   _drainedCallback();
}

} // namespace Dr
