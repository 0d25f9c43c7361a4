/*
 * Tests MultiSynchronized. Objects are registered with Add and then all locked for reading or
 * writing, always in ascending address order whatever the add order, with each object locked only
 * once. Locks are released in reverse order by Unlock or by the destructor. RecordingLockable
 * wraps a real reader/writer lock and notes every call in a shared Journal, so tests compare exact
 * call sequences; it can also be told to throw TimeoutException on its next lock, which tests the
 * rollback. The fixture builds four objects and orders them by address for the expectations.
 */
#include "testSupport.h"

#include <basalt/exception.h>
#include <basalt/multiSynchronized.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Basalt::System::MultiSynchronized;
using Basalt::System::RWLockableObject;
using Basalt::System::RWLockableObjectImpl;

namespace {

struct LockCall {
   const RWLockableObject* object;
   std::string operation;
   // The defaulted equality lets whole vectors of calls be compared with EXPECT_EQ and counted
   // with std::count.
   bool operator==(const LockCall&) const = default;
};

// Shared journal of the lock calls of several objects.
class Journal {
public:
   void Note(const RWLockableObject* object, std::string operation)
   {
      // Several objects, and in the concurrency test several threads, note into one journal.
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.push_back({object, std::move(operation)});
   }
   // Returns a copy taken under the lock, so callers can inspect it while other threads keep
   // writing.
   std::vector<LockCall> Calls() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls;
   }
   void Clear()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.clear();
   }

private:
   mutable std::mutex _mutex;
   std::vector<LockCall> _calls;
};

// A real reader/writer lock that writes each call into a journal, and can be told to fail.
class RecordingLockable : public RWLockableObjectImpl, public Basalt::ObjectImpl {
public:
   explicit RecordingLockable(Journal& journal) : _journal(journal) {}

   void ReadLock() override
   {
      // Checked before the real lock, so a refused call takes nothing; noting after the lock is
      // taken makes the journal order match the order locks were acquired.
      FailIfTold();
      RWLockableObjectImpl::ReadLock();
      _journal.Note(this, "read");
   }
   void WriteLock() override
   {
      FailIfTold();
      RWLockableObjectImpl::WriteLock();
      _journal.Note(this, "write");
   }
   void Unlock() override
   {
      // Noted before the release, so the entry is written while this object is still locked.
      _journal.Note(this, "unlock");
      RWLockableObjectImpl::Unlock();
   }
   void FailNextLock() { _failNext = true; }

private:
   void FailIfTold()
   {
      // exchange reads and clears the flag in one step, so each FailNextLock causes exactly one
      // failure.
      if (_failNext.exchange(false)) {
         _journal.Note(this, "failed");
         throw Basalt::TimeoutException("lock not granted");
      }
   }

   Journal& _journal;
   std::atomic<bool> _failNext{false};
};

// Several objects; Sorted() gives them in ascending address order.
class MultiSynchronizedTest : public ::testing::Test {
protected:
   MultiSynchronizedTest()
   {
      for (int i = 0; i < 4; ++i) {
         // The Refs in _objects keep the objects alive for the whole test; all of them note into
         // the fixture's journal.
         _objects.push_back(Basalt::Ref<RecordingLockable>(new RecordingLockable(_journal)));
      }
   }

   RecordingLockable* Object(size_t i) { return _objects[i].Get(); }
   std::vector<RWLockableObject*> Sorted()
   {
      std::vector<RWLockableObject*> sorted;
      for (auto& o : _objects) {
         sorted.push_back(o.Get());
      }
      // std::less<> gives a total order on pointers, the address order the guard is expected to
      // lock in.
      std::sort(sorted.begin(), sorted.end(), std::less<>());
      return sorted;
   }
   // Builds the expected journal: one entry with op for each object, in the order given.
   static std::vector<LockCall> Expect(const std::vector<RWLockableObject*>& objects, const std::string& op)
   {
      std::vector<LockCall> calls;
      for (RWLockableObject* o : objects) {
         calls.push_back({o, op});
      }
      return calls;
   }

   Journal _journal;
   std::vector<Basalt::Ref<RecordingLockable>> _objects;
};

TEST_F(MultiSynchronizedTest, LocksInAscendingAddressOrderWhateverTheAddOrder)
{
   const std::vector<RWLockableObject*> sorted = Sorted();
   std::vector<RWLockableObject*> descending(sorted.rbegin(), sorted.rend());
   std::vector<RWLockableObject*> shuffled{sorted[2], sorted[0], sorted[3], sorted[1]};

   struct Case {
      const char* name;
      std::vector<RWLockableObject*> addOrder;
      bool write;
   };
   const Case cases[] = {
      {"descending, read", descending, false},
      {"descending, write", descending, true},
      {"shuffled, read", shuffled, false},
      {"ascending, write", sorted, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      _journal.Clear();
      {
         MultiSynchronized guard;
         for (RWLockableObject* o : c.addOrder) {
            guard.Add(o);
         }
         c.write ? guard.WriteLock() : guard.ReadLock();
         EXPECT_TRUE(guard.IsHeld());
         // Whatever the add order, the lock calls appear in ascending address order.
         EXPECT_EQ(_journal.Calls(), Expect(sorted, c.write ? "write" : "read"));
         for (RWLockableObject* o : sorted) {
            EXPECT_EQ(o->IsWriteLocked(), c.write);
            EXPECT_EQ(o->IsReadLocked(), !c.write);
         }
      }
      // The destructor released every lock, the last taken first.
      std::vector<LockCall> expected = Expect(sorted, c.write ? "write" : "read");
      // Releases are expected in descending address order.
      const std::vector<LockCall> unlocks = Expect({sorted.rbegin(), sorted.rend()}, "unlock");
      expected.insert(expected.end(), unlocks.begin(), unlocks.end());
      EXPECT_EQ(_journal.Calls(), expected);
      for (RWLockableObject* o : sorted) {
         EXPECT_TRUE(o->IsUnlocked());
      }
   }
}

TEST_F(MultiSynchronizedTest, AnObjectAddedTwiceIsLockedOnce)
{
   {
      MultiSynchronized guard;
      guard.Add(Object(1));
      guard.Add(Object(0));
      guard.Add(Object(1));
      guard.Add(Object(0));
      guard.WriteLock();
   }
   const std::vector<LockCall> calls = _journal.Calls();
   for (size_t i : {0u, 1u}) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), LockCall{Object(i), "write"}), 1);
      EXPECT_EQ(std::count(calls.begin(), calls.end(), LockCall{Object(i), "unlock"}), 1);
      EXPECT_TRUE(Object(i)->IsUnlocked());
   }
   // Two objects, each with one write and one unlock: four calls despite four Adds.
   EXPECT_EQ(calls.size(), 4u);
}

TEST_F(MultiSynchronizedTest, UnlockReleasesAndTheGuardCanLockAgain)
{
   MultiSynchronized guard;
   guard.Add(Object(0));
   guard.Add(Object(1));
   EXPECT_FALSE(guard.IsHeld());

   guard.ReadLock();
   guard.Unlock();
   EXPECT_FALSE(guard.IsHeld());
   EXPECT_TRUE(Object(0)->IsUnlocked());
   EXPECT_TRUE(Object(1)->IsUnlocked());

   guard.Unlock(); // nothing held: no further calls
   // Two reads and two unlocks; the second Unlock adds nothing.
   EXPECT_EQ(_journal.Calls().size(), 4u);

   guard.WriteLock();
   EXPECT_TRUE(Object(0)->IsWriteLocked());
   EXPECT_TRUE(Object(1)->IsWriteLocked());
   guard.Unlock();
   // Locking again and unlocking adds two writes and two unlocks, giving 8.
   EXPECT_EQ(_journal.Calls().size(), 8u);
}

TEST_F(MultiSynchronizedTest, DestructorOfAGuardThatNeverLockedReleasesNothing)
{
   {
      MultiSynchronized guard;
      guard.Add(Object(0));
      guard.Add(Object(1));
   }
   EXPECT_TRUE(_journal.Calls().empty());
}

TEST_F(MultiSynchronizedTest, EmptyGuardLocksNothing)
{
   MultiSynchronized guard;
   guard.WriteLock();
   // With no objects the guard still counts as held after locking.
   EXPECT_TRUE(guard.IsHeld());
   guard.Unlock();
   EXPECT_TRUE(_journal.Calls().empty());
}

// When one object refuses its lock, the guard gives back exactly what it took and lets the
// exception through; its destructor then releases nothing more.
TEST_F(MultiSynchronizedTest, ALockThatThrowsReleasesOnlyWhatWasTaken)
{
   // The third object in address order refuses its lock: the first two are already taken by then
   // and the fourth is never reached.
   const std::vector<RWLockableObject*> sorted = Sorted();
   auto* failing = dynamic_cast<RecordingLockable*>(sorted[2]);
   ASSERT_NE(failing, nullptr);
   failing->FailNextLock();
   {
      MultiSynchronized guard;
      // Added in descending order, so the guard has to sort before locking.
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
         guard.Add(*it);
      }
      EXPECT_THROW(guard.WriteLock(), Basalt::TimeoutException);
      EXPECT_FALSE(guard.IsHeld());
   }
   const std::vector<LockCall> expected{
      {sorted[0], "write"}, {sorted[1], "write"}, {sorted[2], "failed"},
      {sorted[1], "unlock"}, {sorted[0], "unlock"},
   };
   EXPECT_EQ(_journal.Calls(), expected);
   for (RWLockableObject* o : sorted) {
      EXPECT_TRUE(o->IsUnlocked());
   }
}

// Two threads lock overlapping sets, added in opposite orders, many times over. Locking in add
// order would deadlock; the test fails (rather than hangs) if they do not finish.
TEST(MultiSynchronizedConcurrencyTest, OverlappingGuardsAddedInOppositeOrderDoNotDeadlock)
{
   // Captured through a shared_ptr copied into each worker's lambda, so the objects and counter
   // stay alive as long as any worker holds them.
   struct Shared {
      Journal journal;
      std::vector<Basalt::Ref<RecordingLockable>> objects;
      int counter = 0;
   };
   auto shared = std::make_shared<Shared>();
   for (int i = 0; i < 3; ++i) {
      shared->objects.push_back(Basalt::Ref<RecordingLockable>(new RecordingLockable(shared->journal)));
   }
   constexpr int Rounds = 3000;
   auto run = [shared](std::vector<int> order, bool write) {
      for (int round = 0; round < Rounds; ++round) {
         MultiSynchronized guard;
         for (int i : order) {
            guard.Add(shared->objects[static_cast<size_t>(i)].Get());
         }
         // The first and third workers always write; the second writes on even rounds and reads on
         // odd ones.
         write || round % 2 == 0 ? guard.WriteLock() : guard.ReadLock();
         // Every guard includes object 1, so the counter changes only while object 1 is
         // write-locked, and those increments cannot overlap.
         if (guard.IsHeld() && shared->objects[1]->IsWriteLocked()) {
            ++shared->counter;
         }
      }
   };
   BasaltTest::Worker first([=] { run({0, 1, 2}, true); });
   BasaltTest::Worker second([=] { run({2, 1, 0}, false); });
   BasaltTest::Worker third([=] { run({1, 0}, true); });
   ASSERT_TRUE(first.Finish());
   ASSERT_TRUE(second.Finish());
   ASSERT_TRUE(third.Finish());
   // 3000 rounds from the first worker, 1500 even rounds from the second, 3000 from the third.
   EXPECT_EQ(shared->counter, Rounds + Rounds / 2 + Rounds);
   for (auto& o : shared->objects) {
      EXPECT_TRUE(o->IsUnlocked());
   }
}

} // namespace
