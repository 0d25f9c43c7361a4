#pragma once
// Scope guards for one lockable object.

#include <basalt/lock.h>

namespace Basalt::System {

// Holds the object's lock for the scope.
class BASALT_SCOPED_CAPABILITY ScopedLock {
public:
   explicit ScopedLock(LockableObject* object) BASALT_ACQUIRE(object) : _object(object) { _object->Lock(); }
   ~ScopedLock() BASALT_RELEASE() { _object->Unlock(); }
   ScopedLock(const ScopedLock&) = delete;
   ScopedLock& operator=(const ScopedLock&) = delete;

private:
   LockableObject* const _object;
};

// Holds the object's lock for the scope. A thread that already holds the write lock keeps it and
// takes nothing, so code that runs under the lock (callbacks) can re-enter. To the analysis the
// scope holds the lock either way: which way is decided at run time, below it.
class BASALT_SCOPED_CAPABILITY ScopedRWLock {
public:
   ~ScopedRWLock() BASALT_RELEASE() BASALT_NO_THREAD_SAFETY_ANALYSIS
   {
      if (_object != nullptr) {
         _object->Unlock();
      }
   }
   ScopedRWLock(const ScopedRWLock&) = delete;
   ScopedRWLock& operator=(const ScopedRWLock&) = delete;

protected:
   ScopedRWLock(RWLockableObject* object, bool exclusive) BASALT_NO_THREAD_SAFETY_ANALYSIS
      : _object(object->IsWriteLocked() ? nullptr : object)
   {
      if (_object != nullptr) {
         exclusive ? _object->WriteLock() : _object->ReadLock();
      }
   }

private:
   RWLockableObject* const _object;
};

class BASALT_SCOPED_CAPABILITY ScopedWriteLock : public ScopedRWLock {
public:
   explicit ScopedWriteLock(RWLockableObject* object) BASALT_ACQUIRE(object) : ScopedRWLock(object, true) {}
   ~ScopedWriteLock() BASALT_RELEASE() = default;
};

class BASALT_SCOPED_CAPABILITY ScopedReadLock : public ScopedRWLock {
public:
   explicit ScopedReadLock(RWLockableObject* object) BASALT_ACQUIRE_SHARED(object) : ScopedRWLock(object, false) {}
   ~ScopedReadLock() BASALT_RELEASE() = default;
};

} // namespace Basalt::System
