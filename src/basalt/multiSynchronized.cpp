/*
 * Takes read or write locks on a set of lockable objects as one unit and releases them together.
 * Add keeps the set sorted by pointer without duplicates, and may only run while nothing is held.
 * LockAll takes every object in that order, and Unlock or the destructor gives them back in
 * reverse.
 */
#include <basalt/multiSynchronized.h>

#include <basalt/runTimeFailure.h>

#include <algorithm>

namespace Basalt::System {

MultiSynchronized::~MultiSynchronized()
{
   Unlock();
}

void MultiSynchronized::Add(RWLockableObject* object)
{
   BASALT_ASSERT(!_held);
   // Because the set stays sorted by address, any two guards lock shared objects in the same
   // order. Adding a pointer that is already present leaves a single entry.
   auto at = std::lower_bound(_objects.begin(), _objects.end(), object);
   if (at == _objects.end() || *at != object) {
      _objects.insert(at, object);
   }
}

template <typename Take>
void MultiSynchronized::LockAll(Take take)
{
   BASALT_ASSERT(!_held);
   size_t taken = 0;
   try {
      for (; taken < _objects.size(); ++taken) {
         take(_objects[taken]);
      }
   } catch (...) {
      // Give back what was taken, so that neither the caller nor the destructor releases a lock
      // the guard does not hold.
      while (taken > 0) {
         _objects[--taken]->Unlock();
      }
      throw;
   }
   // This is set only once every lock is taken, so a failed LockAll leaves Unlock with nothing to
   // release.
   _held = true;
}

void MultiSynchronized::ReadLock()
{
   LockAll([](RWLockableObject* o) BASALT_NO_THREAD_SAFETY_ANALYSIS { o->ReadLock(); });
}

void MultiSynchronized::WriteLock()
{
   LockAll([](RWLockableObject* o) BASALT_NO_THREAD_SAFETY_ANALYSIS { o->WriteLock(); });
}

void MultiSynchronized::Unlock()
{
   if (!_held) {
      return;
   }
   // Locks are released in the reverse of the order they were taken.
   for (auto it = _objects.rbegin(); it != _objects.rend(); ++it) {
      (*it)->Unlock();
   }
   _held = false;
}

} // namespace Basalt::System
