/*
 * Tests the lifetime and locking rules of objects built on Dr::OrreryLifetimeMixin. Activation
 * publishes an object through the adapter server, deactivation withdraws it, both hooks run under
 * the object's write lock, and the access guards refuse withdrawn objects. LifetimeObject combines
 * the lifetime state with a read-write lock and records each lock call in an optional LockJournal,
 * so tests can check which objects were locked, how, and in what order. SingleGuardTest runs each
 * single-object case with both a shared and an exclusive guard. MultiGuardTest hands objects over
 * in descending address order, so ascending lock order in the journal comes from the guard itself
 * and not from insertion order.
 */
#include <common/orrery/orrerySync.h>

#include <basalt/lock.h>
#include <orrery/adapterServer.h>
#include <orrery/faults.h>

#include <common/uniqueMoid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Basalt::Ref;
using ::testing::ElementsAre;

// Every lock operation of every object, in the order they happened.
struct LockEvent {
   // Address of the object whose lock was called; only compared by identity, never dereferenced.
   const void* object;
   std::string operation;
};

// Guarded by a mutex because lock calls can arrive from several threads at once, as in the
// two-thread deadlock test.
class LockJournal {
public:
   void Add(const void* object, const std::string& operation)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _events.push_back({object, operation});
   }
   void Clear()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _events.clear();
   }
   // Returns a copy taken under the mutex, so callers can iterate without holding the lock while
   // other threads keep recording.
   std::vector<LockEvent> Events()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _events;
   }
   // Keeps recorded order and duplicates, so the size of the result is the number of calls of that
   // kind, e.g. two "write" calls on one object give two entries.
   std::vector<const void*> ObjectsOf(const std::string& operation)
   {
      std::vector<const void*> objects;
      for (const LockEvent& e : Events()) {
         if (e.operation == operation) {
            objects.push_back(e.object);
         }
      }
      return objects;
   }

private:
   std::mutex _mutex;
   std::vector<LockEvent> _events;
};

// Each instance gets a fresh moid with the "lifetime-" prefix, so objects never share an id in the
// adapter server. Lock calls are journaled only when a journal was passed in.
class LifetimeObject : public Dr::OrreryLifetimeMixin,
                       public Orrery::ManagedObjectImpl,
                       public Basalt::System::RWLockableObjectImpl,
                       public Basalt::ObjectImpl {
public:
   explicit LifetimeObject(LockJournal* journal = nullptr)
      : Orrery::ManagedObjectImpl(Dr::UniqueMoid("lifetime-")), _journal(journal)
   {}

   static const Orrery::Type& StaticType()
   {
      // Function-local static: the type is defined on the first call and shared by every instance
      // afterwards.
      static const Orrery::Type& type = Orrery::Type::DefineManaged("test.LifetimeObject", nullptr);
      return type;
   }
   const Orrery::Type& GetType() const override { return StaticType(); }

   // The event is recorded before delegating, so it is logged even when the lock then fails or
   // blocks; the journal shows the order in which locks were requested, not granted.
   void ReadLock() override
   {
      Record("read");
      RWLockableObjectImpl::ReadLock();
   }
   void WriteLock() override
   {
      Record("write");
      RWLockableObjectImpl::WriteLock();
   }
   // One "unlock" entry per call, whether it releases a read or a write lock; the journal cannot
   // tell them apart.
   void Unlock() override
   {
      Record("unlock");
      RWLockableObjectImpl::Unlock();
   }

   State GetLifetimeState() const { return _state; }
   // Exposes the protected IsInactive to tests; the IsInactive test shows it takes its own read
   // lock only when the object holds none.
   bool IsInactiveForTest() { return IsInactive(); }

   // Incremented only after the hook returns, so a hook that throws leaves the count unchanged.
   int activations = 0;
   int deactivations = 0;
   // Optional hooks run before the counters are bumped; tests use them to observe the lock state
   // during a transition or to make the transition fail.
   std::function<void()> onActivate;
   std::function<void()> onDeactivate;

protected:
   void _DoActivate() override
   {
      if (onActivate) {
         onActivate();
      }
      ++activations;
   }
   void _DoDeactivate() override
   {
      if (onDeactivate) {
         onDeactivate();
      }
      ++deactivations;
   }

private:
   void Record(const char* operation)
   {
      if (_journal != nullptr) {
         _journal->Add(this, operation);
      }
   }

   LockJournal* _journal;
};

// A lookup by id alone is not enough: the found object must be this very instance, compared
// through the ManagedObject base so both pointers have the same type.
bool IsServed(LifetimeObject* object)
{
   Ref<Orrery::ManagedObject> found;
   return Orrery::GetAdapterServer()->LookupObject(object->_GetRef()->GetId(), found) &&
          found.Get() == static_cast<Orrery::ManagedObject*>(object);
}

TEST(LifetimeTest, ActivationServesAndDeactivationWithdraws)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   // The expected states run created, then active, then inactive.
   EXPECT_EQ(Dr::LifetimeMixin::created, object->GetLifetimeState());
   object->_Activate(false);
   EXPECT_EQ(Dr::LifetimeMixin::active, object->GetLifetimeState());
   EXPECT_TRUE(IsServed(object.Get()));
   // With false, _Activate takes and releases the write lock by itself, so nothing is held
   // afterwards.
   EXPECT_TRUE(object->IsUnlocked());
   object->_Deactivate(false);
   EXPECT_EQ(Dr::LifetimeMixin::inactive, object->GetLifetimeState());
   EXPECT_FALSE(IsServed(object.Get()));
   EXPECT_EQ(1, object->activations);
   EXPECT_EQ(1, object->deactivations);
   EXPECT_TRUE(object->IsInactiveForTest());
}

TEST(LifetimeTest, HooksRunUnderTheWriteLock)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   bool lockedOnActivate = false;
   bool lockedOnDeactivate = false;
   // The hooks capture the Ref by reference and read the lock state at the moment each transition
   // runs them.
   object->onActivate = [&] { lockedOnActivate = object->IsWriteLocked(); };
   object->onDeactivate = [&] { lockedOnDeactivate = object->IsWriteLocked(); };
   object->_Activate(false);
   object->_Deactivate(false);
   EXPECT_TRUE(lockedOnActivate);
   EXPECT_TRUE(lockedOnDeactivate);
}

// Passing true says the caller already holds the write lock: neither call takes or releases it, so
// it is still held after both.
TEST(LifetimeTest, CallerMayHoldTheWriteLockAlready)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   object->WriteLock();
   object->_Activate(true);
   object->_Deactivate(true);
   EXPECT_TRUE(object->IsWriteLocked());
   object->Unlock();
   EXPECT_EQ(Dr::LifetimeMixin::inactive, object->GetLifetimeState());
}

TEST(LifetimeTest, SecondDeactivationIsRefusedAndChangesNothing)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   object->_Activate(false);
   object->_Deactivate(false);
   const size_t served = Orrery::GetAdapterServer()->GetObjectCount();
   // The refusal names this object in the fault, and it runs no hook, changes no server count and
   // leaves no lock behind.
   try {
      object->_Deactivate(false);
      FAIL() << "a second deactivation was accepted";
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_TRUE(Orrery::MoRef::AreEqual(object->_GetRef(), e.GetFault()->GetObj()));
   }
   EXPECT_EQ(1, object->deactivations);
   EXPECT_EQ(served, Orrery::GetAdapterServer()->GetObjectCount());
   EXPECT_TRUE(object->IsUnlocked());
}

// A created object may go straight to inactive; the deactivation hook still runs exactly once.
TEST(LifetimeTest, ObjectNeverActivatedCanBeDeactivated)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   object->_Deactivate(false);
   EXPECT_EQ(Dr::LifetimeMixin::inactive, object->GetLifetimeState());
   EXPECT_EQ(1, object->deactivations);
}

TEST(LifetimeTest, FailingHookLeavesStateAndServerUntouched)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   // A throwing activation hook must leave the object created, unpublished and unlocked, so the
   // exception leaves no partial state.
   object->onActivate = [] { throw std::runtime_error("no"); };
   EXPECT_THROW(object->_Activate(false), std::runtime_error);
   EXPECT_EQ(Dr::LifetimeMixin::created, object->GetLifetimeState());
   EXPECT_FALSE(IsServed(object.Get()));
   EXPECT_TRUE(object->IsUnlocked());

   // Second half: once activation has succeeded, a throwing deactivation hook leaves the object
   // active and still served. The final deactivation withdraws it, so it is not left registered
   // with the server.
   object->onActivate = nullptr;
   object->_Activate(false);
   object->onDeactivate = [] { throw std::runtime_error("no"); };
   EXPECT_THROW(object->_Deactivate(false), std::runtime_error);
   EXPECT_EQ(Dr::LifetimeMixin::active, object->GetLifetimeState());
   EXPECT_TRUE(IsServed(object.Get()));
   EXPECT_TRUE(object->IsUnlocked());
   object->onDeactivate = nullptr;
   object->_Deactivate(false);
}

// A created object is not inactive. The first query takes exactly one read lock; under the
// caller's write lock the second takes none, so the count stays at one.
TEST(LifetimeTest, IsInactiveTakesAReadLockOnlyWhenNoneIsHeld)
{
   LockJournal journal;
   Ref<LifetimeObject> object(new LifetimeObject(&journal));
   EXPECT_FALSE(object->IsInactiveForTest());
   EXPECT_THAT(journal.ObjectsOf("read"), ElementsAre(object.Get()));
   EXPECT_TRUE(object->IsUnlocked());
   object->WriteLock();
   EXPECT_FALSE(object->IsInactiveForTest());
   object->Unlock();
   EXPECT_EQ(1u, journal.ObjectsOf("read").size());
}

// The name becomes the instance name of each parameterised test; exclusive selects which guard
// Open builds.
struct GuardCase {
   const char* name;
   bool exclusive;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const GuardCase& c, std::ostream* out)
{
   *out << c.name;
}

class SingleGuardTest : public ::testing::TestWithParam<GuardCase> {
protected:
   // The guard lives only for the call of inside() and is destroyed at the end of the branch, so
   // the object's lock must be released when Open returns.
   void Open(LifetimeObject* object, const std::function<void()>& inside)
   {
      if (GetParam().exclusive) {
         Dr::ActiveObjectExclusiveAccess access(object);
         inside();
      } else {
         Dr::ActiveObjectSharedAccess access(object);
         inside();
      }
   }
};

TEST_P(SingleGuardTest, HoldsTheLockForItsScope)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   Open(object.Get(), [&] {
      // Exactly one of the two lock kinds is held, according to the parameter.
      EXPECT_EQ(GetParam().exclusive, object->IsWriteLocked());
      EXPECT_EQ(!GetParam().exclusive, object->IsReadLocked());
   });
   EXPECT_TRUE(object->IsUnlocked());
}

// The guard throws from its constructor, before inside() runs, and must not leave the lock it took
// to check the state.
TEST_P(SingleGuardTest, RefusesAWithdrawnObjectAndLeavesItUnlocked)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   object->_Activate(false);
   object->_Deactivate(false);
   bool entered = false;
   EXPECT_THROW(Open(object.Get(), [&] { entered = true; }), Orrery::Fault::ManagedObjectNotFound::Exception);
   EXPECT_FALSE(entered);
   EXPECT_TRUE(object->IsUnlocked());
}

// Under the caller's write lock, either guard reuses that lock. It records no second write and no
// read, and it does not release the lock on exit.
TEST_P(SingleGuardTest, UsesTheWriteLockTheCallerHolds)
{
   LockJournal journal;
   Ref<LifetimeObject> object(new LifetimeObject(&journal));
   object->WriteLock();
   Open(object.Get(), [&] { EXPECT_TRUE(object->IsWriteLocked()); });
   EXPECT_TRUE(object->IsWriteLocked());
   object->Unlock();
   EXPECT_EQ(1u, journal.ObjectsOf("write").size());
   EXPECT_TRUE(journal.ObjectsOf("read").empty());
}

// Only withdrawn objects are refused; an object that was never activated can still be entered.
TEST_P(SingleGuardTest, CreatedObjectsCanBeUsed)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   bool entered = false;
   Open(object.Get(), [&] { entered = true; });
   EXPECT_TRUE(entered);
}

// The third argument turns each case into the test name suffix "Shared" or "Exclusive".
INSTANTIATE_TEST_SUITE_P(Guards, SingleGuardTest,
                         ::testing::Values(GuardCase{"Shared", false}, GuardCase{"Exclusive", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class MultiGuardTest : public ::testing::Test {
protected:
   // count objects, handed to the guard in descending address order.
   std::vector<Ref<LifetimeObject>> MakeObjects(size_t count)
   {
      // Every object journals into the fixture's journal, so one journal sees the whole guard's
      // locking.
      std::vector<Ref<LifetimeObject>> objects;
      for (size_t i = 0; i < count; ++i) {
         objects.emplace_back(new LifetimeObject(&_journal));
      }
      std::sort(objects.begin(), objects.end(), [](auto& a, auto& b) { return a.Get() > b.Get(); });
      return objects;
   }

   // The expected lock order: the same objects, sorted by address from low to high.
   static std::vector<const void*> Ascending(const std::vector<Ref<LifetimeObject>>& objects)
   {
      std::vector<const void*> sorted;
      for (auto& o : objects) {
         sorted.push_back(o.Get());
      }
      std::sort(sorted.begin(), sorted.end());
      return sorted;
   }

   LockJournal _journal;
};

TEST_F(MultiGuardTest, LocksInAscendingAddressOrderAndReleasesOnDestruction)
{
   auto objects = MakeObjects(4);
   {
      Dr::ActiveMultiObjectAccess access;
      for (auto& o : objects) {
         access.AddObject(o.Get());
      }
      access.SharedAccess();
      for (auto& o : objects) {
         EXPECT_TRUE(o->IsReadLocked());
      }
   }
   // The reads appear in ascending address order although the objects were added highest first.
   // Leaving the block destroys the guard, which releases all four locks.
   EXPECT_EQ(Ascending(objects), _journal.ObjectsOf("read"));
   EXPECT_EQ(4u, _journal.ObjectsOf("unlock").size());
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsUnlocked());
   }
}

// Adding the same object twice must not lock it twice: one write, and one unlock from Clear.
TEST_F(MultiGuardTest, AnObjectAddedTwiceIsLockedOnce)
{
   auto objects = MakeObjects(1);
   Dr::ActiveMultiObjectAccess access;
   access.AddObject(objects[0].Get());
   access.AddObject(objects[0].Get());
   access.ExclusiveAccess();
   access.Clear();
   EXPECT_EQ(1u, _journal.ObjectsOf("write").size());
   EXPECT_EQ(1u, _journal.ObjectsOf("unlock").size());
   EXPECT_TRUE(objects[0]->IsUnlocked());
}

// Five objects are created and the third lowest address is withdrawn. Its deactivation's own lock
// calls are then cleared from the journal.
TEST_F(MultiGuardTest, WithdrawnObjectInTheMiddleReleasesEverything)
{
   auto objects = MakeObjects(5);
   const auto ascending = Ascending(objects);
   // The journal pointer is one of the test's own objects, so casting it back to reach _Deactivate
   // is sound.
   auto* third = const_cast<LifetimeObject*>(static_cast<const LifetimeObject*>(ascending[2]));
   third->_Deactivate(false);
   _journal.Clear();

   Dr::ActiveMultiObjectAccess access;
   for (auto& o : objects) {
      access.AddObject(o.Get());
   }
   // Locking goes ascending: objects 0 and 1 are read-locked, and object 2 logs its read request
   // and fails. The guard then releases the three it had touched, giving three unlocks, and never
   // reaches objects 3 and 4.
   EXPECT_THROW(access.SharedAccess(), Orrery::Fault::ManagedObjectNotFound::Exception);
   EXPECT_THAT(_journal.ObjectsOf("read"), ElementsAre(ascending[0], ascending[1], ascending[2]));
   EXPECT_EQ(3u, _journal.ObjectsOf("unlock").size());
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsUnlocked());
   }
   // The guard is empty now: locking again takes nothing.
   access.ExclusiveAccess();
   EXPECT_TRUE(_journal.ObjectsOf("write").empty());
}

// Upgrade and downgrade act on every object the guard holds, not only on the first.
TEST_F(MultiGuardTest, UpgradeAndDowngradeTurnEveryLock)
{
   auto objects = MakeObjects(3);
   Dr::ActiveMultiObjectAccess access;
   for (auto& o : objects) {
      access.AddObject(o.Get());
   }
   access.SharedAccess();
   access.UpgradeReadLock();
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsWriteLocked());
   }
   access.DowngradeWriteLock();
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsReadLocked());
      EXPECT_FALSE(o->IsWriteLocked());
   }
}

// objects[0] is withdrawn with true because the guard already holds its write lock. The downgrade
// refuses the withdrawn object and leaves both write locks in place until Clear releases them.
TEST_F(MultiGuardTest, ObjectWithdrawnWhileHeldFailsTheUpgradeButKeepsTheLocks)
{
   auto objects = MakeObjects(2);
   Dr::ActiveMultiObjectAccess access;
   for (auto& o : objects) {
      access.AddObject(o.Get());
   }
   access.ExclusiveAccess();
   objects[0]->_Deactivate(true);
   EXPECT_THROW(access.DowngradeWriteLock(), Orrery::Fault::ManagedObjectNotFound::Exception);
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsWriteLocked());
   }
   access.Clear();
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsUnlocked());
   }
}

// The test thread write-locks objects[1] first. The guard reuses that lock for its shared access,
// and on destruction it releases only objects 0 and 2.
TEST_F(MultiGuardTest, ReleasesOnlyTheLocksItTook)
{
   auto objects = MakeObjects(3);
   objects[1]->WriteLock();
   {
      Dr::ActiveMultiObjectAccess access;
      for (auto& o : objects) {
         access.AddObject(o.Get());
      }
      access.SharedAccess();
   }
   EXPECT_TRUE(objects[1]->IsWriteLocked());
   EXPECT_TRUE(objects[0]->IsUnlocked());
   EXPECT_TRUE(objects[2]->IsUnlocked());
   objects[1]->Unlock();
}

// Both threads add the same six objects in opposite orders, 200 rounds each. Only locking in
// address order, whatever the insertion order, keeps the two from deadlocking; otherwise the join
// never returns.
TEST_F(MultiGuardTest, OverlappingGuardsOnTwoThreadsDoNotDeadlock)
{
   auto objects = MakeObjects(6);
   auto lockMany = [&](bool reversed) {
      for (int round = 0; round < 200; ++round) {
         Dr::ActiveMultiObjectAccess access;
         for (size_t i = 0; i < objects.size(); ++i) {
            access.AddObject(objects[reversed ? objects.size() - 1 - i : i].Get());
         }
         access.ExclusiveAccess();
      }
   };
   std::thread other(lockMany, true);
   lockMany(false);
   other.join();
   for (auto& o : objects) {
      EXPECT_TRUE(o->IsUnlocked());
   }
}

using LifetimeDeathTest = MultiGuardTest;

// Each assertion is matched by its message: activating twice, activating with true without holding
// the lock, and querying _IsActive unlocked. After deactivation, activating again also fails the
// created check.
TEST_F(LifetimeDeathTest, MisuseEndsTheProcess)
{
   Ref<LifetimeObject> object(new LifetimeObject);
   object->_Activate(false);
   EXPECT_DEATH(object->_Activate(false), "_state == created.*src/common/orrery/orrerySync");
   EXPECT_DEATH(object->_Activate(true), "IsWriteLocked\\(\\)");
   EXPECT_DEATH(object->_IsActive(), "!IsUnlocked\\(\\)");
   object->_Deactivate(false);
   EXPECT_DEATH(object->_Activate(false), "_state == created");

   auto objects = MakeObjects(2);
   Dr::ActiveMultiObjectAccess access;
   for (auto& o : objects) {
      access.AddObject(o.Get());
   }
   // The multi guard asserts too: upgrading before any lock is taken, and taking shared access a
   // second time.
   EXPECT_DEATH(access.UpgradeReadLock(), "it->second == true");
   access.SharedAccess();
   EXPECT_DEATH(access.SharedAccess(), "it->second == false");
}

// An extra read lock taken directly makes the object read-held twice, so the guard cannot turn its
// read lock into a write lock in one step, and it asserts instead.
TEST_F(LifetimeDeathTest, UpgradeThatCannotBeDoneEndsTheProcess)
{
   auto objects = MakeObjects(1);
   Dr::ActiveMultiObjectAccess access;
   access.AddObject(objects[0].Get());
   access.SharedAccess();
   objects[0]->ReadLock(); // held twice: the upgrade cannot be atomic
   EXPECT_DEATH(access.UpgradeReadLock(), "ok == true");
   objects[0]->Unlock();
}

} // namespace
