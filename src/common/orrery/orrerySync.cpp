/*
 * Gives server-side objects a created, active and inactive lifecycle guarded by each object's
 * reader-writer lock, together with access helpers that lock objects and reject inactive ones.
 * Activation registers the object with the adapter server and deactivation unregisters it. Finding
 * an object inactive throws ManagedObjectNotFound carrying its reference. The helpers take no lock
 * on an object whose write lock is already held.
 */
#include <common/orrery/orrerySync.h>

#include <basalt/runTimeFailure.h>
#include <orrery/adapterServer.h>
#include <orrery/faults.h>

namespace Dr {

void ThrowManagedObjectNotFound(Orrery::MoRef* ref)
{
   Basalt::Ref<Orrery::Fault::ManagedObjectNotFound> fault(new Orrery::Fault::ManagedObjectNotFound);
   fault->SetObj(ref);
   throw Orrery::Fault::ManagedObjectNotFound::Exception(fault.Get());
}

bool LifetimeMixin::_IsActive()
{
   BASALT_ASSERT(!IsUnlocked());
   return _state == active;
}

// Works whether or not the caller holds a lock. If none is held, a read lock is taken just for the
// read.
bool LifetimeMixin::IsInactive()
{
   if (!IsUnlocked()) {
      return _state == inactive;
   }
   ReadLock();
   const bool result = _state == inactive;
   Unlock();
   return result;
}

void LifetimeMixin::_CheckActive()
{
   BASALT_ASSERT(!IsUnlocked());
   // Only inactive throws; a created object that was never activated passes.
   if (_state == inactive) {
      ThrowManagedObjectNotFound(_GetRef());
   }
}

namespace {

// Takes the object's write lock in guard unless the caller says it holds it already.
void WriteLockUnlessHeld(LifetimeMixin* object, bool alreadyLocked, Basalt::System::MultiSynchronized& guard)
{
   if (alreadyLocked) {
      BASALT_ASSERT(object->IsWriteLocked());
      return;
   }
   guard.Add(object);
   guard.WriteLock();
}

Orrery::AdapterServer* AdapterServerOf()
{
   Orrery::AdapterServer* server = Orrery::GetAdapterServer();
   BASALT_ASSERT(server != nullptr);
   return server;
}

} // namespace

void OrreryLifetimeMixin::_Activate(bool alreadyLocked)
{
   Basalt::System::MultiSynchronized guard;
   WriteLockUnlessHeld(this, alreadyLocked, guard);
   BASALT_ASSERT(_state == created);
   // Runs before registration, so if _DoActivate throws, the object stays created and
   // unregistered.
   _DoActivate();
   AdapterServerOf()->RegisterObject(this);
   _state = active;
}

void OrreryLifetimeMixin::_Deactivate(bool alreadyLocked)
{
   Basalt::System::MultiSynchronized guard;
   WriteLockUnlessHeld(this, alreadyLocked, guard);
   // A second deactivation throws here. A created object skips UnregisterObject but still ends up
   // inactive.
   _CheckActive();
   _DoDeactivate();
   if (_state == active) {
      AdapterServerOf()->UnregisterObject(this);
   }
   _state = inactive;
}

namespace {

void TakeAccess(Basalt::System::MultiSynchronized& guard, LifetimeMixin* object, bool exclusive)
{
   // When the write lock is already held, nothing is added to the guard, so its destruction
   // releases nothing.
   if (!object->IsWriteLocked()) {
      guard.Add(object);
      exclusive ? guard.WriteLock() : guard.ReadLock();
   }
}

} // namespace

ActiveObjectSharedAccess::ActiveObjectSharedAccess(LifetimeMixin* object)
{
   TakeAccess(*this, object, false);
   object->_CheckActive();
}

ActiveObjectExclusiveAccess::ActiveObjectExclusiveAccess(LifetimeMixin* object)
{
   TakeAccess(*this, object, true);
   object->_CheckActive();
}

void ActiveMultiObjectAccess::AddObject(LifetimeMixin* object)
{
   _objects.emplace(object, false);
}

void ActiveMultiObjectAccess::SharedAccess()
{
   LockAll(false);
}

void ActiveMultiObjectAccess::ExclusiveAccess()
{
   LockAll(true);
}

// The flag of each entry records whether this call took the lock, so that Clear unlocks only
// those. If the third object is inactive, the first two are unlocked, the set is emptied, and the
// fault propagates.
void ActiveMultiObjectAccess::LockAll(bool exclusive)
{
   try {
      for (auto it = _objects.begin(); it != _objects.end(); ++it) {
         BASALT_ASSERT(it->second == false);
         if (!it->first->IsWriteLocked()) {
            exclusive ? it->first->WriteLock() : it->first->ReadLock();
            it->second = true;
         }
         it->first->_CheckActive();
      }
   } catch (...) {
      Clear();
      throw;
   }
}

void ActiveMultiObjectAccess::CheckAllActive()
{
   for (auto it = _objects.begin(); it != _objects.end(); ++it) {
      BASALT_ASSERT(it->second == true);
      it->first->_CheckActive();
   }
}

void ActiveMultiObjectAccess::UpgradeReadLock()
{
   // Checked before upgrading, so an object deactivated meanwhile throws while still read-locked.
   CheckAllActive();
   for (auto it = _objects.begin(); it != _objects.end(); ++it) {
      BASALT_ASSERT(it->second == true);
      const bool ok = it->first->UpgradeReadLock();
      BASALT_ASSERT(ok == true);
   }
}

void ActiveMultiObjectAccess::DowngradeWriteLock()
{
   CheckAllActive();
   for (auto it = _objects.begin(); it != _objects.end(); ++it) {
      BASALT_ASSERT(it->second == true);
      it->first->DowngradeWriteLock();
   }
}

// Unlocks only the locks this object took, and empties the set so that it can be filled again.
void ActiveMultiObjectAccess::Clear()
{
   for (auto it = _objects.begin(); it != _objects.end(); ++it) {
      if (it->second) {
         it->first->Unlock();
      }
   }
   _objects.clear();
}

} // namespace Dr
