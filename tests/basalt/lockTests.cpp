/*
 * Tests the Basalt::System locking primitives: thread ids, Mutex, SpinLock, Condition, the
 * waitable object, and RWLock with its read, write, upgrade and downgrade levels. Most tests park
 * a second thread on a lock with the Worker and Event helpers, check that it has not got through,
 * then release the lock and check that it does. Timed waits run against ScopedManualClock, so only
 * explicit Advance calls move time and deadlines are hit exactly. Ownership queries such as
 * IsLocked and IsReadLocked are checked from the owner and from other threads, because they answer
 * only for the calling thread.
 */
#include "testSupport.h"

#include <basalt/clock.h>
#include <basalt/lock.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using Basalt::System::Condition;
using Basalt::System::CurrentThreadId;
using Basalt::System::Mutex;
using Basalt::System::MutexLocker;
using Basalt::System::RWLock;
using Basalt::System::RWLockableObject;
using Basalt::System::RWLockableObjectImpl;
using Basalt::System::ScopedManualClock;
using BasaltTest::Event;
using BasaltTest::Worker;

namespace {

// Runs f on a new thread and returns its result.
template <typename F>
auto OnOtherThread(F f)
{
   // The result is default-constructed here, then assigned on the new thread. join finishes before
   // return, so the references the lambda captured are still valid while it runs.
   decltype(f()) result{};
   std::thread([&] { result = f(); }).join();
   return result;
}

// RWLockableObjectImpl supplies the lock, and ObjectImpl lets Basalt::Ref own the object.
class LockableThing : public RWLockableObjectImpl, public Basalt::ObjectImpl {};

// ---------------------------------------------------------------------------------------------
// Thread identifiers

TEST(CurrentThreadIdTest, IsNonZeroStableAndDistinctPerThread)
{
   const uint64_t mine = CurrentThreadId();
   EXPECT_NE(mine, 0u);
   EXPECT_EQ(CurrentThreadId(), mine);

   constexpr int Threads = 8;
   // The vector is pre-sized, so each thread writes only its own slot and needs no lock. The main
   // thread's id is added afterwards, so 8 threads plus it must give 9 distinct ids.
   std::vector<uint64_t> ids(Threads);
   std::vector<std::thread> threads;
   for (int i = 0; i < Threads; ++i) {
      threads.emplace_back([&ids, i] { ids[static_cast<size_t>(i)] = CurrentThreadId(); });
   }
   for (auto& t : threads) {
      t.join();
   }
   std::set<uint64_t> distinct(ids.begin(), ids.end());
   distinct.insert(mine);
   EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads + 1));
   EXPECT_EQ(distinct.count(0u), 0u);
}

TEST(CurrentThreadIdTest, IsNotReusedAfterAThreadEnds)
{
   // The first thread is joined before the second starts, so a scheme that recycles the ids of
   // finished threads would return the same id twice.
   const uint64_t first = OnOtherThread([] { return CurrentThreadId(); });
   const uint64_t second = OnOtherThread([] { return CurrentThreadId(); });
   EXPECT_NE(first, second);
}

// ---------------------------------------------------------------------------------------------
// Mutex

TEST(MutexTest, IsLockedAnswersForTheCallingThread)
{
   Mutex mutex;
   EXPECT_FALSE(mutex.IsLocked());
   mutex.Lock();
   EXPECT_TRUE(mutex.IsLocked());
   // IsLocked answers for the caller, so another thread sees false even while this one holds the
   // mutex.
   EXPECT_FALSE(OnOtherThread([&] { return mutex.IsLocked(); }));
   mutex.Unlock();
   EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutexTest, TryLockFailsWhileAnyThreadHoldsIt)
{
   Mutex mutex;
   ASSERT_TRUE(mutex.TryLock());
   EXPECT_TRUE(mutex.IsLocked());
   // The owner itself is refused rather than deadlocked or granted a second level.
   EXPECT_FALSE(mutex.TryLock());
   EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
   mutex.Unlock();

   // Once unlocked, another thread can take the mutex; it unlocks before returning, so the mutex
   // ends free.
   EXPECT_TRUE(OnOtherThread([&] {
      const bool got = mutex.TryLock();
      if (got) {
         mutex.Unlock();
      }
      return got;
   }));
   EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutexTest, ExcludesOtherThreadsUntilUnlocked)
{
   // Shared pointers captured by value keep the mutex and the event alive for as long as the
   // worker runs.
   auto mutex = std::make_shared<Mutex>();
   auto acquired = std::make_shared<Event>();
   mutex->Lock();
   Worker other([=] {
      mutex->Lock();
      acquired->Set();
      mutex->Unlock();
   });
   // acquired is checked only after the worker is reported blocked, so a pass shows the mutex, not
   // slow scheduling, kept it out.
   ASSERT_TRUE(other.WaitUntilBlocked());
   EXPECT_FALSE(acquired->IsSet());
   mutex->Unlock();
   EXPECT_TRUE(acquired->Wait());
   EXPECT_TRUE(other.Finish());
}

TEST(MutexTest, MutexLockerHoldsForItsScope)
{
   Mutex mutex;
   {
      MutexLocker locker(mutex);
      EXPECT_TRUE(mutex.IsLocked());
   }
   EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutexTest, ProtectsACounterUnderContention)
{
   Mutex mutex;
   int counter = 0;
   constexpr int Threads = 4;
   // 4 threads times 5000 rounds; any lost increment leaves the counter below 20000.
   constexpr int Rounds = 5000;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < Rounds; ++i) {
            MutexLocker locker(mutex);
            ++counter;
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(counter, Threads * Rounds);
}

TEST(SpinLockTest, ExcludesOtherThreadsUnderContention)
{
   Basalt::System::SpinLock spin;
   int counter = 0;
   std::atomic<int> inside{0};
   std::atomic<int> overlaps{0};
   constexpr int Threads = 4;
   constexpr int Rounds = 5000;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < Rounds; ++i) {
            // SpinLock works with std::lock_guard, so it provides lock and unlock.
            std::lock_guard<Basalt::System::SpinLock> guard(spin);
            // inside counts the threads in the critical section. Finding it non-zero on entry
            // means two threads overlapped, even when no increment happens to be lost.
            if (inside.fetch_add(1) != 0) {
               overlaps.fetch_add(1);
            }
            ++counter;
            inside.fetch_sub(1);
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(overlaps.load(), 0);
   EXPECT_EQ(counter, Threads * Rounds);
}

// ---------------------------------------------------------------------------------------------
// Condition

TEST(ConditionTest, SignalWakesAWaiterAndTheMutexIsHeldAgainAfterTheWait)
{
   auto mutex = std::make_shared<Mutex>();
   auto condition = std::make_shared<Condition>();
   auto ready = std::make_shared<bool>(false);
   auto heldAfterWait = std::make_shared<std::atomic<bool>>(false);

   Worker waiter([=] {
      MutexLocker locker(*mutex);
      // The loop re-checks ready, so a wake-up that comes before the flag is set goes back to
      // waiting.
      while (!*ready) {
         condition->Wait(*mutex);
      }
      // This is read right after Wait returns, so it shows that Wait took the mutex back before
      // returning.
      heldAfterWait->store(mutex->IsLocked());
   });
   // ready is set under the mutex, so the waiter sees it whether the signal lands before or after
   // its first Wait.
   ASSERT_TRUE(waiter.WaitUntilBlocked());
   {
      MutexLocker locker(*mutex);
      *ready = true;
      condition->Signal();
   }
   ASSERT_TRUE(waiter.Finish());
   EXPECT_TRUE(heldAfterWait->load());
}

TEST(ConditionTest, WaitReleasesTheMutexForOtherThreads)
{
   auto mutex = std::make_shared<Mutex>();
   auto condition = std::make_shared<Condition>();
   auto ready = std::make_shared<bool>(false);
   auto waiting = std::make_shared<Event>();

   Worker waiter([=] {
      MutexLocker locker(*mutex);
      waiting->Set();
      while (!*ready) {
         condition->Wait(*mutex);
      }
   });
   ASSERT_TRUE(waiting->Wait());
   // The waiter set the event under the mutex; taking the mutex here proves it let go in Wait.
   mutex->Lock();
   EXPECT_TRUE(mutex->IsLocked());
   *ready = true;
   // Broadcast with a single waiter is enough here, because the point is only that this thread
   // could take the mutex.
   condition->Broadcast();
   mutex->Unlock();
   EXPECT_TRUE(waiter.Finish());
}

TEST(ConditionTest, BroadcastWakesEveryWaiter)
{
   auto mutex = std::make_shared<Mutex>();
   auto condition = std::make_shared<Condition>();
   auto ready = std::make_shared<bool>(false);
   auto waiting = std::make_shared<BasaltTest::Counter>();

   std::vector<std::unique_ptr<Worker>> waiters;
   for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::make_unique<Worker>([=] {
         MutexLocker locker(*mutex);
         waiting->Increment();
         while (!*ready) {
            condition->Wait(*mutex);
         }
      }));
   }
   // Each waiter counts itself under the mutex before waiting. Once all three have counted and
   // this thread takes the mutex, all three must be inside Wait, so one Broadcast has to wake
   // every one.
   ASSERT_TRUE(waiting->WaitForAtLeast(3));
   {
      MutexLocker locker(*mutex);
      *ready = true;
      condition->Broadcast();
   }
   for (auto& w : waiters) {
      EXPECT_TRUE(w->Finish());
   }
}

// A thread waits with TimedWait against the manual clock while this thread moves the clock.
TEST(ConditionTest, TimedWaitTimesOutOnlyOnceTheManualClockReachesTheDeadline)
{
   ScopedManualClock clock;
   // Times are in microseconds, and the deadline is 1000 after the clock's starting reading.
   constexpr int64_t Timeout = 1000;

   struct Shared {
      Mutex mutex;
      Condition condition;
      Basalt::System::ManualClock* clock;
      int64_t deadline = 0;
      std::atomic<bool> timedOut{false};
      std::atomic<int64_t> clockAtTimeout{0};
      BasaltTest::Counter wakeUps;
      Event armed;
   };
   auto shared = std::make_shared<Shared>();
   shared->clock = &*clock;
   // The deadline is fixed before the worker starts, so every round measures the time left against
   // the same point.
   shared->deadline = clock->NowMicros() + Timeout;

   Worker waiter([shared] {
      MutexLocker locker(shared->mutex);
      shared->armed.Set();
      // One TimedWait per round, each with the time still left; a wake-up before the deadline
      // returns true and the loop waits again.
      for (;;) {
         const int64_t left = shared->deadline - shared->clock->NowMicros();
         // TimedWait is given the time left, not the whole Timeout. After 500 + 499 microseconds,
         // left is 1; only after the final Advance(1) is it 0.
         if (!shared->condition.TimedWait(shared->mutex, left)) {
            shared->clockAtTimeout = shared->clock->NowMicros();
            shared->timedOut = true;
            return;
         }
         shared->wakeUps.Increment();
      }
   });
   ASSERT_TRUE(shared->armed.Wait());

   clock->Advance(Timeout / 2);
   clock->Advance(Timeout / 2 - 1);
   // Let the waiter see the clock one microsecond short of the deadline a few times.
   const int seen = shared->wakeUps.Get();
   // Three more early returns with the clock parked at deadline - 1 show that TimedWait returns
   // true, not false, while time remains.
   ASSERT_TRUE(shared->wakeUps.WaitForAtLeast(seen + 3));
   EXPECT_FALSE(shared->timedOut.load());
   EXPECT_FALSE(waiter.IsFinished());

   clock->Advance(1);
   ASSERT_TRUE(waiter.Finish());
   EXPECT_TRUE(shared->timedOut.load());
   // The clock reading at the timeout is at least the deadline, so the wait did not end before the
   // clock reached it.
   EXPECT_GE(shared->clockAtTimeout.load(), shared->deadline);
}

TEST(ConditionTest, TimedWaitWakesWhenTheClockIsAdvancedFromAnotherThread)
{
   ScopedManualClock clock;
   Mutex mutex;
   Condition condition;
   const int64_t start = clock->NowMicros();
   constexpr int64_t Timeout = 5'000'000;

   std::atomic<bool> stop{false};
   Basalt::System::ManualClock* manual = &*clock;
   // Time moves in steps of 250000 microseconds on another thread, so the 5000000 deadline is
   // passed after about 20 steps. yield lets the waiter run between steps.
   std::thread advancer([&] {
      while (!stop.load()) {
         manual->Advance(250'000);
         std::this_thread::yield();
      }
   });

   bool inTime = true;
   {
      MutexLocker locker(mutex);
      const int64_t deadline = start + Timeout;
      while (inTime) {
         // WaitUntil takes an absolute deadline and returns false once the clock has reached it; a
         // true return just loops.
         inTime = condition.WaitUntil(mutex, deadline);
      }
      // Even the timed-out return leaves the mutex held by the caller.
      EXPECT_TRUE(mutex.IsLocked());
   }
   const int64_t after = clock->NowMicros();
   stop = true;
   advancer.join();
   EXPECT_FALSE(inTime);
   EXPECT_GE(after, start + Timeout);
}

TEST(ConditionTest, TimedWaitReturnsTrueWhenSignalledBeforeTheDeadline)
{
   ScopedManualClock clock;
   const int64_t start = clock->NowMicros();
   auto mutex = std::make_shared<Mutex>();
   auto condition = std::make_shared<Condition>();
   auto ready = std::make_shared<bool>(false);
   auto waiting = std::make_shared<Event>();
   auto result = std::make_shared<std::atomic<bool>>(false);

   Worker waiter([=] {
      MutexLocker locker(*mutex);
      waiting->Set();
      bool inTime = true;
      while (!*ready && inTime) {
         // The manual clock is never advanced here, so the 1000 timeout cannot run out and only
         // Signal can end the wait.
         inTime = condition->TimedWait(*mutex, 1000);
      }
      result->store(inTime && *ready);
   });
   ASSERT_TRUE(waiting->Wait());
   {
      MutexLocker locker(*mutex);
      *ready = true;
      condition->Signal();
   }
   ASSERT_TRUE(waiter.Finish());
   EXPECT_TRUE(result->load());
   // The clock never moved, so the true return came from Signal and not from time running out.
   EXPECT_EQ(clock->NowMicros(), start);
}

TEST(ConditionTest, TimedWaitWithADeadlineAlreadyPassedReturnsFalseAtOnce)
{
   ScopedManualClock clock;
   Mutex mutex;
   Condition condition;
   // The caller must hold the mutex around each wait, even one that returns at once.
   MutexLocker locker(mutex);
   // Zero and negative timeouts, and a deadline one microsecond in the past, return false without
   // waiting and leave the mutex held.
   EXPECT_FALSE(condition.TimedWait(mutex, 0));
   EXPECT_FALSE(condition.TimedWait(mutex, -5));
   EXPECT_FALSE(condition.WaitUntil(mutex, clock->NowMicros() - 1));
   EXPECT_TRUE(mutex.IsLocked());
}

TEST(WaitableObjectTest, WaitUntilADeadlineFollowsTheManualClock)
{
   // A local type that mixes WaitableObjectImpl with ObjectImpl, so Basalt::Ref can own it.
   class Waitable : public Basalt::System::WaitableObjectImpl, public Basalt::ObjectImpl {};
   ScopedManualClock clock;
   Basalt::Ref<Waitable> object(new Waitable);
   auto timedOut = std::make_shared<Event>();
   auto armed = std::make_shared<Event>();

   const int64_t deadline = clock->NowMicros() + 10'000;
   Worker waiter([object, timedOut, armed, deadline] {
      object->Lock();
      armed->Set();
      // WaitUntil returns true on any earlier wake, so the loop ends only when the deadline 10000
      // microseconds ahead is reached.
      while (object->WaitUntil(deadline)) {
      }
      // The object's lock is held again once the wait ends.
      EXPECT_TRUE(object->IsLocked());
      object->Unlock();
      timedOut->Set();
   });
   ASSERT_TRUE(armed->Wait());
   // Nothing but the clock ends the wait.
   EXPECT_FALSE(timedOut->IsSet());
   // Advancing by exactly 10000 lands on the deadline, and that alone must end the wait.
   clock->Advance(10'000);
   EXPECT_TRUE(timedOut->Wait());
   EXPECT_TRUE(waiter.Finish());
}

// ---------------------------------------------------------------------------------------------
// RWLock and RWLockableObjectImpl

struct LockState {
   // Expected answers of IsReadLocked, IsWriteLocked and IsUnlocked.
   bool read;
   bool write;
   bool unlocked;
};

void ExpectState(RWLockableObject& object, LockState expected, const char* what)
{
   SCOPED_TRACE(what);
   EXPECT_EQ(object.IsReadLocked(), expected.read);
   EXPECT_EQ(object.IsWriteLocked(), expected.write);
   EXPECT_EQ(object.IsUnlocked(), expected.unlocked);
}

// Runs the three queries on a fresh thread, which never holds the lock, and joins before
// returning.
LockState StateOnOtherThread(RWLockableObject& object)
{
   LockState state{};
   std::thread([&] {
      state = {object.IsReadLocked(), object.IsWriteLocked(), object.IsUnlocked()};
   }).join();
   return state;
}

TEST(RWLockTest, QueriesAnswerForTheCallingThread)
{
   Basalt::Ref<LockableThing> thing(new LockableThing);
   const LockState none{false, false, true};
   const LockState reading{true, false, false};
   const LockState writing{false, true, false};

   ExpectState(*thing, none, "fresh");

   thing->ReadLock();
   ExpectState(*thing, reading, "read locked");
   // A thread that holds nothing sees the object as unlocked, even while another thread reads or
   // writes it.
   const LockState other = StateOnOtherThread(*thing);
   EXPECT_FALSE(other.read);
   EXPECT_FALSE(other.write);
   EXPECT_TRUE(other.unlocked);
   thing->Unlock();
   ExpectState(*thing, none, "read released");

   thing->WriteLock();
   ExpectState(*thing, writing, "write locked");
   const LockState otherWhileWriting = StateOnOtherThread(*thing);
   EXPECT_FALSE(otherWhileWriting.read);
   EXPECT_FALSE(otherWhileWriting.write);
   EXPECT_TRUE(otherWhileWriting.unlocked);
   thing->Unlock();
   ExpectState(*thing, none, "write released");
}

TEST(RWLockTest, ReadLockIsRecursiveAndEachLevelNeedsAnUnlock)
{
   RWLock lock;
   lock.ReadLock();
   lock.ReadLock();
   lock.ReadLock();
   // Three read levels need three Unlocks; after the first two, the calling thread still reads.
   lock.Unlock();
   EXPECT_TRUE(lock.IsReadLocked());
   lock.Unlock();
   EXPECT_TRUE(lock.IsReadLocked());
   lock.Unlock();
   EXPECT_FALSE(lock.IsReadLocked());
   EXPECT_TRUE(lock.IsUnlocked());
}

TEST(RWLockTest, ReadersShareTheLock)
{
   auto lock = std::make_shared<RWLock>();
   auto otherHolds = std::make_shared<Event>();
   auto release = std::make_shared<Event>();
   lock->ReadLock();
   Worker reader([=] {
      lock->ReadLock();
      otherHolds->Set();
      release->Wait();
      lock->Unlock();
   });
   EXPECT_TRUE(otherHolds->Wait());
   // Both threads now hold read locks at once, and neither blocked the other.
   EXPECT_TRUE(lock->IsReadLocked());
   release->Set();
   EXPECT_TRUE(reader.Finish());
   lock->Unlock();
}

TEST(RWLockTest, WriterExcludesReadersAndWriters)
{
   struct Case {
      const char* name;
      bool write;
   };
   // Runs once with a reader and once with a writer as the blocked thread, each time on a fresh
   // lock.
   for (const Case& c : {Case{"reader", false}, Case{"writer", true}}) {
      SCOPED_TRACE(c.name);
      auto lock = std::make_shared<RWLock>();
      auto acquired = std::make_shared<Event>();
      lock->WriteLock();
      Worker other([=, write = c.write] {
         // One lambda serves both cases, and write picks the kind of lock.
         write ? lock->WriteLock() : lock->ReadLock();
         acquired->Set();
         lock->Unlock();
      });
      ASSERT_TRUE(other.WaitUntilBlocked());
      EXPECT_FALSE(acquired->IsSet());
      lock->Unlock();
      EXPECT_TRUE(acquired->Wait());
      EXPECT_TRUE(other.Finish());
      // After the other thread's Unlock, the lock is free for everyone.
      EXPECT_TRUE(lock->IsUnlocked());
   }
}

TEST(RWLockTest, ReadersExcludeAWriter)
{
   auto lock = std::make_shared<RWLock>();
   auto acquired = std::make_shared<Event>();
   lock->ReadLock();
   Worker writer([=] {
      lock->WriteLock();
      acquired->Set();
      lock->Unlock();
   });
   ASSERT_TRUE(writer.WaitUntilBlocked());
   EXPECT_FALSE(acquired->IsSet());
   lock->Unlock();
   EXPECT_TRUE(acquired->Wait());
   EXPECT_TRUE(writer.Finish());
}

// A thread already reading must be granted another level at once even though a writer waits;
// otherwise the writer waits for it and it waits for the writer.
TEST(RWLockTest, RecursiveReadLockIsGrantedWhileAWriterWaits)
{
   auto lock = std::make_shared<RWLock>();
   auto reading = std::make_shared<Event>();
   auto writerWaits = std::make_shared<Event>();
   auto granted = std::make_shared<Event>();
   auto stillReading = std::make_shared<std::atomic<bool>>(false);
   auto release = std::make_shared<Event>();
   auto writerHolds = std::make_shared<Event>();

   // The reader runs on its own thread so that a deadlock fails the test instead of hanging it.
   Worker reader([=] {
      lock->ReadLock();
      reading->Set();
      writerWaits->Wait();
      lock->ReadLock(); // must not block behind the waiting writer
      granted->Set();
      lock->Unlock();
      stillReading->store(lock->IsReadLocked());
      release->Wait();
      lock->Unlock();
   });
   ASSERT_TRUE(reading->Wait());
   Worker writer([=] {
      lock->WriteLock();
      writerHolds->Set();
      lock->Unlock();
   });
   // The writer is queued behind the reader before the nested read is tried, which is exactly the
   // situation that could deadlock.
   ASSERT_TRUE(writer.WaitUntilBlocked());
   writerWaits->Set();

   ASSERT_TRUE(granted->Wait()) << "the nested read lock waited for the writer";
   EXPECT_FALSE(writerHolds->IsSet());
   release->Set();
   // The writer gets in only after both of the reader's levels are released.
   EXPECT_TRUE(writerHolds->Wait());
   EXPECT_TRUE(reader.Finish());
   EXPECT_TRUE(writer.Finish());
   EXPECT_TRUE(stillReading->load()) << "one unlock of two levels keeps the read lock";
}

TEST(RWLockTest, AWaitingWriterKeepsNewReadersOut)
{
   auto lock = std::make_shared<RWLock>();
   auto order = std::make_shared<std::vector<char>>();
   auto orderMutex = std::make_shared<std::mutex>();
   auto note = [=](char who) {
      std::lock_guard<std::mutex> guard(*orderMutex);
      order->push_back(who);
   };

   lock->ReadLock();
   Worker writer([=] {
      lock->WriteLock();
      note('W');
      lock->Unlock();
   });
   // The writer queues first, then the reader, both behind this thread's read lock.
   ASSERT_TRUE(writer.WaitUntilBlocked());
   Worker reader([=] {
      lock->ReadLock();
      note('R');
      lock->Unlock();
   });
   ASSERT_TRUE(reader.WaitUntilBlocked());
   lock->Unlock();
   ASSERT_TRUE(writer.Finish());
   ASSERT_TRUE(reader.Finish());
   // The writer went first even though the reader only needed a shared lock that was free to
   // share, so a waiting writer holds back new readers.
   EXPECT_EQ(*order, (std::vector<char>{'W', 'R'}));
}

TEST(RWLockTest, UpgradeOfASingleReadLockSucceeds)
{
   Basalt::Ref<LockableThing> thing(new LockableThing);
   thing->ReadLock();
   // With one read level and no other reader, the upgrade is granted at once and the thread holds
   // the write lock alone.
   ASSERT_TRUE(thing->UpgradeReadLock());
   ExpectState(*thing, {false, true, false}, "upgraded");
   thing->Unlock();
   ExpectState(*thing, {false, false, true}, "released");
}

TEST(RWLockTest, UpgradeIsRefusedWhenTheReadLockIsHeldTwice)
{
   Basalt::Ref<LockableThing> thing(new LockableThing);
   thing->ReadLock();
   thing->ReadLock();
   // With two read levels the upgrade is refused and both levels remain, so two Unlocks are still
   // needed.
   EXPECT_FALSE(thing->UpgradeReadLock());
   ExpectState(*thing, {true, false, false}, "still reading");
   thing->Unlock();
   EXPECT_TRUE(thing->IsReadLocked());
   thing->Unlock();
   EXPECT_TRUE(thing->IsUnlocked());
}

// The upgrade waits for the other reader; meanwhile a second upgrade is refused, and once the
// first one holds the write lock every other thread is kept out.
TEST(RWLockTest, UpgradeWaitsForOtherReadersRefusesASecondUpgraderAndExcludesOthers)
{
   auto lock = std::make_shared<RWLock>();
   auto upgraderReads = std::make_shared<Event>();
   // -1 means no answer yet, 1 means granted and 0 means refused.
   auto upgraded = std::make_shared<std::atomic<int>>(-1);
   auto upgradeDone = std::make_shared<Event>();
   auto release = std::make_shared<Event>();

   // The other reader: holds its read lock, tries to upgrade too, then lets go when told.
   auto otherReads = std::make_shared<Event>();
   auto tryUpgrade = std::make_shared<Event>();
   auto secondUpgrade = std::make_shared<std::atomic<int>>(-1);
   auto secondStillReads = std::make_shared<std::atomic<bool>>(false);
   auto secondTried = std::make_shared<Event>();
   auto letGo = std::make_shared<Event>();
   Worker other([=] {
      lock->ReadLock();
      otherReads->Set();
      tryUpgrade->Wait();
      secondUpgrade->store(lock->UpgradeReadLock() ? 1 : 0);
      secondStillReads->store(lock->IsReadLocked() && !lock->IsWriteLocked());
      secondTried->Set();
      letGo->Wait();
      lock->Unlock();
   });
   ASSERT_TRUE(otherReads->Wait());

   Worker upgrader([=] {
      lock->ReadLock();
      upgraderReads->Set();
      upgraded->store(lock->UpgradeReadLock() ? 1 : 0);
      upgradeDone->Set();
      release->Wait();
      lock->Unlock();
   });
   ASSERT_TRUE(upgraderReads->Wait());
   // The upgrader is blocked, waiting for the other reader to let go of its read lock.
   ASSERT_TRUE(upgrader.WaitUntilBlocked());
   EXPECT_FALSE(upgradeDone->IsSet());

   // Another thread is already upgrading: refused at once, and the read lock is still held.
   tryUpgrade->Set();
   ASSERT_TRUE(secondTried->Wait()) << "a second upgrade waited instead of being refused";
   // Each upgrader would otherwise wait for the other's read lock to go, so the second upgrade
   // must fail and leave its read lock in place.
   EXPECT_EQ(secondUpgrade->load(), 0);
   EXPECT_TRUE(secondStillReads->load());

   // A new reader must not slip in ahead of the upgrade.
   auto lateReader = std::make_shared<Event>();
   Worker reader([=] {
      lock->ReadLock();
      lateReader->Set();
      lock->Unlock();
   });
   ASSERT_TRUE(reader.WaitUntilBlocked());

   letGo->Set();
   ASSERT_TRUE(upgradeDone->Wait());
   EXPECT_EQ(upgraded->load(), 1);
   // The upgrade got the lock ahead of the reader that queued while it was waiting.
   EXPECT_FALSE(lateReader->IsSet());

   // The upgraded lock keeps writers out as well.
   auto lateWriter = std::make_shared<Event>();
   Worker writer([=] {
      lock->WriteLock();
      lateWriter->Set();
      lock->Unlock();
   });
   ASSERT_TRUE(writer.WaitUntilBlocked());
   EXPECT_FALSE(lateReader->IsSet());
   EXPECT_FALSE(lateWriter->IsSet());

   release->Set();
   // Once the upgrader unlocks, the queued reader and writer both get in.
   EXPECT_TRUE(upgrader.Finish());
   EXPECT_TRUE(lateReader->Wait());
   EXPECT_TRUE(lateWriter->Wait());
   EXPECT_TRUE(other.Finish());
   EXPECT_TRUE(reader.Finish());
   EXPECT_TRUE(writer.Finish());
   EXPECT_TRUE(lock->IsUnlocked());
}

TEST(RWLockTest, UpgradeGoesAheadOfAWaitingWriter)
{
   auto lock = std::make_shared<RWLock>();
   auto order = std::make_shared<std::vector<char>>();
   auto orderMutex = std::make_shared<std::mutex>();
   auto note = [=](char who) {
      std::lock_guard<std::mutex> guard(*orderMutex);
      order->push_back(who);
   };

   auto reading = std::make_shared<Event>();
   auto writerWaits = std::make_shared<Event>();
   auto upgraded = std::make_shared<Event>();
   Worker reader([=] {
      lock->ReadLock();
      reading->Set();
      writerWaits->Wait();
      // The reader's own read lock already keeps the writer out, so an upgrade that queued behind
      // the writer would leave neither able to proceed.
      if (lock->UpgradeReadLock()) {
         note('U');
         upgraded->Set();
         lock->Unlock();
      } else {
         lock->Unlock();
      }
   });
   ASSERT_TRUE(reading->Wait());
   Worker writer([=] {
      lock->WriteLock();
      note('W');
      lock->Unlock();
   });
   ASSERT_TRUE(writer.WaitUntilBlocked());
   writerWaits->Set();
   ASSERT_TRUE(upgraded->Wait()) << "the upgrade waited for the writer or was refused";
   ASSERT_TRUE(reader.Finish());
   ASSERT_TRUE(writer.Finish());
   // U before W shows the upgrade was served ahead of a writer that was already waiting.
   EXPECT_EQ(*order, (std::vector<char>{'U', 'W'}));
}

TEST(RWLockTest, DowngradeLetsReadersInButNotWriters)
{
   auto lock = std::make_shared<RWLock>();
   lock->WriteLock();

   auto readerHolds = std::make_shared<Event>();
   auto readerRelease = std::make_shared<Event>();
   Worker reader([=] {
      lock->ReadLock();
      readerHolds->Set();
      readerRelease->Wait();
      lock->Unlock();
   });
   // The reader is kept out while this thread holds the write lock.
   ASSERT_TRUE(reader.WaitUntilBlocked());
   EXPECT_FALSE(readerHolds->IsSet());

   // Downgrading turns the write level into a read level without releasing it, so the blocked
   // reader gets in but no writer can slip in between.
   lock->DowngradeWriteLock();
   EXPECT_TRUE(lock->IsReadLocked());
   EXPECT_FALSE(lock->IsWriteLocked());
   EXPECT_TRUE(readerHolds->Wait());

   auto writerHolds = std::make_shared<Event>();
   Worker writer([=] {
      lock->WriteLock();
      writerHolds->Set();
      lock->Unlock();
   });
   // Two readers now hold the lock, so a writer must wait.
   ASSERT_TRUE(writer.WaitUntilBlocked());
   EXPECT_FALSE(writerHolds->IsSet());

   lock->Unlock();
   EXPECT_FALSE(writerHolds->IsSet()); // the other reader still holds its lock
   readerRelease->Set();
   EXPECT_TRUE(writerHolds->Wait());
   EXPECT_TRUE(reader.Finish());
   EXPECT_TRUE(writer.Finish());
}

TEST(RWLockTest, DowngradedLockCanBeUpgradedAgain)
{
   RWLock lock;
   lock.WriteLock();
   lock.DowngradeWriteLock();
   EXPECT_TRUE(lock.IsReadLocked());
   // After a downgrade the thread holds a single read level, which is what UpgradeReadLock needs.
   ASSERT_TRUE(lock.UpgradeReadLock());
   EXPECT_TRUE(lock.IsWriteLocked());
   lock.Unlock();
   EXPECT_TRUE(lock.IsUnlocked());
}

// Readers and writers hammer one lock; a writer must always see no reader inside and no other
// writer, and readers must never see a writer inside.
TEST(RWLockTest, KeepsReadersAndWritersApartUnderContention)
{
   RWLock lock;
   std::atomic<int> readersInside{0};
   std::atomic<int> writersInside{0};
   std::atomic<int> violations{0};
   int shared = 0;
   // Two readers and two writers each run 2000 rounds.
   constexpr int Rounds = 2000;

   auto reader = [&] {
      for (int i = 0; i < Rounds; ++i) {
         lock.ReadLock();
         // Every seventh round a reader nests a second read level, mixing recursive reads into the
         // contention.
         if (i % 7 == 0) {
            lock.ReadLock();
            lock.Unlock();
         }
         readersInside.fetch_add(1);
         if (writersInside.load() != 0) {
            violations.fetch_add(1);
         }
         // volatile keeps the read of shared, so readers really touch the data the writers change.
         volatile int seen = shared;
         (void)seen;
         readersInside.fetch_sub(1);
         lock.Unlock();
      }
   };
   auto writer = [&] {
      for (int i = 0; i < Rounds; ++i) {
         lock.ReadLock();
         // Every third round a writer tries the upgrade. It may be refused, for example while the
         // other writer is upgrading, and then the writer drops its read lock and asks for the
         // write lock instead.
         const bool upgraded = (i % 3 == 0) && lock.UpgradeReadLock();
         if (!upgraded) {
            lock.Unlock();
            lock.WriteLock();
         }
         // fetch_add returning non-zero means another writer is inside, and any reader inside also
         // counts as a violation.
         if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
            violations.fetch_add(1);
         }
         ++shared;
         writersInside.fetch_sub(1);
         if (i % 5 == 0) {
            // Every fifth round the write lock is downgraded first, so the Unlock below releases a
            // read level instead of the write lock.
            lock.DowngradeWriteLock();
         }
         lock.Unlock();
      }
   };
   std::vector<std::thread> threads;
   threads.emplace_back(reader);
   threads.emplace_back(reader);
   threads.emplace_back(writer);
   threads.emplace_back(writer);
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(violations.load(), 0);
   // shared rises once per writer round, so 2 writers times 2000 rounds must give 4000 if no
   // increment was lost.
   EXPECT_EQ(shared, 2 * Rounds);
   EXPECT_TRUE(lock.IsUnlocked());
}

} // namespace
