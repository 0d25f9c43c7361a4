#pragma once
// Scope guards for one reader/writer lockable object.

#include <basalt/lock.h>

namespace Basalt::System {

// Holds the object's lock for the scope. A thread that already holds the write lock keeps it and
// takes nothing, so code that runs under the lock (callbacks) can re-enter.
class ScopedRWLock {
public:
   ScopedRWLock(RWLockableObject* object, bool exclusive) : _object(object->IsWriteLocked() ? nullptr : object)
   {
      if (_object != nullptr) {
         exclusive ? _object->WriteLock() : _object->ReadLock();
      }
   }
   ~ScopedRWLock()
   {
      if (_object != nullptr) {
         _object->Unlock();
      }
   }
   ScopedRWLock(const ScopedRWLock&) = delete;
   ScopedRWLock& operator=(const ScopedRWLock&) = delete;

private:
   RWLockableObject* const _object;
};

class ScopedWriteLock : public ScopedRWLock {
public:
   explicit ScopedWriteLock(RWLockableObject* object) : ScopedRWLock(object, true) {}
};

class ScopedReadLock : public ScopedRWLock {
public:
   explicit ScopedReadLock(RWLockableObject* object) : ScopedRWLock(object, false) {}
};

} // namespace Basalt::System
