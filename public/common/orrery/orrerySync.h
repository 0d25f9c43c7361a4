#pragma once
// Lifetime of served managed objects, and guards that refuse objects already withdrawn.

#include <basalt/lock.h>
#include <basalt/multiSynchronized.h>
#include <basalt/threadSafety.h>
#include <orrery/managedObject.h>
#include <orrery/moRef.h>

#include <cstdint>
#include <map>

namespace Dr {

// Throws Orrery::Fault::ManagedObjectNotFound for ref as its exception.
[[noreturn]] void ThrowManagedObjectNotFound(Orrery::MoRef* ref);

// created -> active (registered with the adapter server) -> inactive (withdrawn; final).
// The state lives under the object's reader/writer lock.
class LifetimeMixin : public virtual Orrery::ManagedObject, public virtual Basalt::System::RWLockableObject {
public:
   enum State : int32_t { created = 0, active = 1, inactive = 2 };

   LifetimeMixin() = default;
   LifetimeMixin(const LifetimeMixin& other) : Orrery::ManagedObject(), _state(other._state) {}
   LifetimeMixin& operator=(const LifetimeMixin& other)
   {
      _state = other._state;
      return *this;
   }

   virtual void _Activate(bool alreadyLocked) = 0;
   virtual void _Deactivate(bool alreadyLocked) = 0;

   // The caller holds the lock, read or write.
   bool _IsActive();

protected:
   // Takes a read lock for the test when the caller holds none.
   bool IsInactive();
   // The caller holds the lock; an inactive object throws managed-object-not-found.
   void _CheckActive();

   State _state = created;

   friend class ActiveObjectSharedAccess;
   friend class ActiveObjectExclusiveAccess;
   friend class ActiveMultiObjectAccess;
};

// Activation registers the object with the process's adapter server; deactivation withdraws it.
class OrreryLifetimeMixin : public virtual LifetimeMixin {
public:
   OrreryLifetimeMixin() { _state = created; }

   void _Activate(bool alreadyLocked) override;
   void _Deactivate(bool alreadyLocked) override;

protected:
   // A subclass's own work at the transitions; an exception leaves the state as it was.
   virtual void _DoActivate() {}
   virtual void _DoDeactivate() {}
};

// Holds a read lock on an object that is not inactive, or uses the write lock the caller holds.
class ActiveObjectSharedAccess : public Basalt::System::MultiSynchronized {
public:
   explicit ActiveObjectSharedAccess(LifetimeMixin* object);
};

// Holds the write lock on an object that is not inactive, or uses the one the caller holds.
class ActiveObjectExclusiveAccess : public Basalt::System::MultiSynchronized {
public:
   explicit ActiveObjectExclusiveAccess(LifetimeMixin* object);
};

// Locks several objects in ascending address order and checks each.
class ActiveMultiObjectAccess {
public:
   ActiveMultiObjectAccess() = default;
   ActiveMultiObjectAccess(const ActiveMultiObjectAccess&) = delete;
   ActiveMultiObjectAccess& operator=(const ActiveMultiObjectAccess&) = delete;
   ~ActiveMultiObjectAccess() { Clear(); }

   void AddObject(LifetimeMixin* object);
   void SharedAccess();
   void ExclusiveAccess();
   void UpgradeReadLock();
   void DowngradeWriteLock();
   // Releases every lock this guard holds and forgets all objects.
   void Clear() BASALT_NO_THREAD_SAFETY_ANALYSIS;

private:
   // The set of locks, and whether each is taken here, is decided at run time: beyond the analysis.
   void LockAll(bool exclusive) BASALT_NO_THREAD_SAFETY_ANALYSIS;
   void CheckAllActive();

   std::map<LifetimeMixin*, bool> _objects; // whether this guard holds the object's lock
};

} // namespace Dr
