#pragma once
// A served managed object that uses another object's reader/writer lock as its own.

#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>
#include <orrery/managedObject.h>

#include <string>

namespace Dr {

// Every lock operation acts on the delegate, so all objects that share one delegate are locked
// together. The object keeps its delegate alive; the delegate must not be null.
class ManagedObjectWithDelegateLockableImpl : public Orrery::PropertyProviderMixin,
                                              public virtual Basalt::System::RWLockableObject,
                                              public Basalt::ObjectImpl {
public:
   // This object and its delegate's lock are one to the analysis.
   void ReadLock() override BASALT_ACQUIRE_SHARED() BASALT_NO_THREAD_SAFETY_ANALYSIS { _delegate->ReadLock(); }
   void WriteLock() override BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS { _delegate->WriteLock(); }
   void Unlock() override BASALT_RELEASE_GENERIC() BASALT_NO_THREAD_SAFETY_ANALYSIS { _delegate->Unlock(); }
   bool UpgradeReadLock() override { return _delegate->UpgradeReadLock(); }
   void DowngradeWriteLock() override { _delegate->DowngradeWriteLock(); }
   bool IsReadLocked() override { return _delegate->IsReadLocked(); }
   bool IsWriteLocked() override { return _delegate->IsWriteLocked(); }
   bool IsUnlocked() override { return _delegate->IsUnlocked(); }

protected:
   // Exists for virtual-base construction only; a most derived class must pick another.
   ManagedObjectWithDelegateLockableImpl() { BASALT_NOT_REACHED(); }
   explicit ManagedObjectWithDelegateLockableImpl(Basalt::System::RWLockableObject* delegate) : _delegate(delegate) {}
   ManagedObjectWithDelegateLockableImpl(const std::string& moId, Basalt::System::RWLockableObject* delegate)
      : Orrery::PropertyProviderMixin(moId), _delegate(delegate)
   {}
   ~ManagedObjectWithDelegateLockableImpl() override = default;

private:
   const Basalt::Ref<Basalt::System::RWLockableObject> _delegate;
};

} // namespace Dr
