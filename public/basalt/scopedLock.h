#pragma once
// Scope guards for one reader/writer lockable object.

#include <basalt/lock.h>

namespace Basalt::System {

// Holds the object's write lock for the scope. A thread that already holds the write lock keeps
// it and takes nothing, so code that runs under the lock (callbacks) can re-enter.
class ScopedWriteLock {
public:
   explicit ScopedWriteLock(RWLockableObject* object) : _object(object->IsWriteLocked() ? nullptr : object)
   {
      if (_object != nullptr) {
         _object->WriteLock();
      }
   }
   ~ScopedWriteLock()
   {
      if (_object != nullptr) {
         _object->Unlock();
      }
   }
   ScopedWriteLock(const ScopedWriteLock&) = delete;
   ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

private:
   RWLockableObject* const _object;
};

// Holds a read lock for the scope, unless the thread already holds the write lock.
class ScopedReadLock {
public:
   explicit ScopedReadLock(RWLockableObject* object) : _object(object->IsWriteLocked() ? nullptr : object)
   {
      if (_object != nullptr) {
         _object->ReadLock();
      }
   }
   ~ScopedReadLock()
   {
      if (_object != nullptr) {
         _object->Unlock();
      }
   }
   ScopedReadLock(const ScopedReadLock&) = delete;
   ScopedReadLock& operator=(const ScopedReadLock&) = delete;

private:
   RWLockableObject* const _object;
};

} // namespace Basalt::System
