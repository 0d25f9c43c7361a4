// The change monitor: what it hands out, what it skips, deletion and time-outs on the manual clock.

#include "monitorTestAdapter.h"

#include <common/changeMonitor.h>

#include <basalt/clock.h>
#include <orrery/faults.h>

#include <future>

namespace {

using namespace MonitorTest;
using Dr::ChangeMonitor;
using Dr::PropertyMonitor;

// A property monitor that keeps the one registration made on it and lets the test deliver to it.
class FakeMonitor : public PropertyMonitor, public Basalt::ObjectImpl {
public:
   // Every override except the path-list RegisterCallback and UnregisterCallback does nothing or
   // returns a fixed answer, so the only interaction that matters is the single registration a
   // ChangeMonitor makes on one object and its path list.
   void Stop(bool) override {}
   Token RegisterCallback(PC::FilterSpec*, StatusFunctor, bool, bool) override { return INVALID_TOKEN; }
   Token RegisterCallback(MoRef*, bool, StatusFunctor) override { return INVALID_TOKEN; }
   // Keeps the object, the paths and the callback so that Change and Delete can invoke it later.
   // The fixed token 7 lets a test check that the same token comes back through
   // UnregisterCallback. A second registration overwrites the first, so only the latest watcher
   // receives deliveries.
   Token RegisterCallback(MoRef* object, const std::vector<std::string>& paths, StatusFunctor callback, bool) override
   {
      watched = object;
      watchedPaths = paths;
      _callback = std::move(callback);
      return 7;
   }
   Token RegisterCallbackReportMissing(PC::FilterSpec*, StatusFunctor, bool, bool) override { return INVALID_TOKEN; }
   Token RegisterCallbackReportMissing(MoRef*, bool, StatusFunctor) override { return INVALID_TOKEN; }
   Token RegisterCallbackReportMissing(MoRef*, const std::vector<std::string>&, StatusFunctor, bool) override
   {
      return INVALID_TOKEN;
   }
   // Appends rather than replaces, so a test can check both which token was released and that it
   // was released only once.
   void UnregisterCallback(Token token) override { unregistered.push_back(token); }
   void Reconnect(Orrery::StubAdapter*, PC*, PropertyMonitorCtx*) override {}
   bool IsConnected() override { return true; }
   bool IsReconnectPending() override { return false; }
   void ForceDisconnect() override {}
   Token RegisterStopCallback(StopCallback) override { return INVALID_TOKEN; }
   void UnregisterStopCallback(Token) override {}

   // Builds a one-element change list for one property and calls the stored callback with false as
   // its third argument. A null value gives a change with no value, which the tests use for remove
   // and indirectRemove. This works only after a ChangeMonitor has registered.
   void Change(const std::string& name, const char* value, PC::Change::Op op = PC::Change::assign)
   {
      Ref<DataArray> changes(new DataArray(PC::Change::StaticType()));
      changes->Append(Ref<Any>(new PC::Change(name, op, value != nullptr ? Orrery::Box(value).Get() : nullptr)).Get());
      _callback(watched.Get(), changes.Get(), false);
   }
   // An empty change list with the third argument set to true. The deletion tests show that the
   // watcher then throws ManagedObjectNotFound from its waits.
   void Delete() { _callback(watched.Get(), Ref<DataArray>(new DataArray(PC::Change::StaticType())).Get(), true); }

   // Set by the path-list RegisterCallback and read back by the registration test.
   Ref<MoRef> watched;
   std::vector<std::string> watchedPaths;
   std::vector<Token> unregistered;

private:
   // Filled only by RegisterCallback, so Change and Delete need a registered watcher before they
   // are called.
   StatusFunctor _callback;
};

class ChangeMonitorTest : public ::testing::Test {
protected:
   // Every watcher looks at object id vm-1. The watchers that Watch creates are locals of a test
   // body, so they are destroyed, and unregister, before this fixture's monitor and log.
   ChangeMonitorTest() : object(new MoRef("pcTest.Vm", "vm-1")), monitor(new FakeMonitor) {}

   // Every watcher observes only the property 'name'. ignoreInitialValue decides whether the first
   // reported value is handed out or just remembered.
   std::unique_ptr<ChangeMonitor> Watch(bool ignoreInitialValue)
   {
      return std::make_unique<ChangeMonitor>(object.Get(), "name", monitor.Get(), log.Logger(), ignoreInitialValue);
   }

   static std::string Text(const Ref<Any>& value) { return value ? Show(value.Get()) : "<none>"; }

   TestSupport::LogCapture log;
   Ref<MoRef> object;
   Ref<FakeMonitor> monitor;
};

TEST_F(ChangeMonitorTest, RegistersForItsOnePathAndUnregistersWhenItGoes)
{
   // Creating a watcher and destroying it at once must leave one registration for vm-1 on ["name"]
   // and one unregistration carrying the token 7.
   Watch(false).reset();
   EXPECT_EQ(monitor->watched->GetId(), "vm-1");
   EXPECT_EQ(monitor->watchedPaths, std::vector<std::string>{"name"});
   EXPECT_EQ(monitor->unregistered, std::vector<PropertyMonitor::Token>{7});
}

TEST_F(ChangeMonitorTest, TheInitialValueIsHandedOutUnlessIgnored)
{
   // Each iteration's new watcher re-registers on the same FakeMonitor and replaces the stored
   // callback, so the second iteration's changes reach only the second watcher.
   for (bool ignore : {false, true}) {
      auto watcher = Watch(ignore);
      monitor->Change("name", "initial");
      monitor->Change("name", "next");
      // With ignore false, 'initial' is returned and 'next' stays queued. With ignore true,
      // 'initial' is taken as the initial value and not handed out, so the wait returns 'next'.
      EXPECT_EQ(Text(watcher->WaitForChange(-1)), ignore ? "\"next\"" : "\"initial\"") << ignore;
   }
}

TEST_F(ChangeMonitorTest, WhatEachKindOfChangeHandsOut)
{
   auto watcher = Watch(false);
   monitor->Change("name", "value");
   monitor->Change("name", nullptr, PC::Change::remove);
   monitor->Change("name", "added", PC::Change::add);
   monitor->Change("config", "elsewhere");
   monitor->Change("name", nullptr, PC::Change::indirectRemove);
   // The expected order is: assign gives its value, remove gives no value, add and the 'config'
   // change are dropped with a warning, and indirectRemove gives no value as the third result.
   EXPECT_EQ(Text(watcher->WaitForChange(-1)), "\"value\"");
   EXPECT_EQ(Text(watcher->WaitForChange(-1)), "<none>");
   EXPECT_EQ(Text(watcher->WaitForChange(-1)), "<none>") << "add and the other property are skipped";
   // The second argument to Contains is the log level the message must carry.
   EXPECT_TRUE(log.Writer().Contains("Ignoring unexpected change 'add'", 4));
   EXPECT_TRUE(log.Writer().Contains("Ignoring update for unexpected property 'config'", 4));
}

TEST_F(ChangeMonitorTest, AValueEqualToTheLastOneReportedIsNoChange)
{
   // A filter made anew after a reconnect reports the current value again.
   auto watcher = Watch(false);
   monitor->Change("name", "a");
   // The repeated 'a' is compared with the last value handed out and dropped, so the next wait
   // returns 'b', not 'a'.
   EXPECT_EQ(watcher->WaitForChangeOf<std::string>(-1), "a");
   monitor->Change("name", "a");
   monitor->Change("name", "b");
   EXPECT_EQ(watcher->WaitForChangeOf<std::string>(-1), "b");
   // Also when the value was the ignored initial one.
   auto ignoring = Watch(true);
   monitor->Change("name", "b");
   monitor->Change("name", "b");
   monitor->Change("name", "c");
   EXPECT_EQ(ignoring->WaitForChangeOf<std::string>(-1), "c");
}

TEST_F(ChangeMonitorTest, ADeletionWakesABlockedWaiterAtOnce)
{
   auto watcher = Watch(false);
   // std::launch::async forces a separate thread, so the wait blocks with nothing queued until
   // Delete runs.
   auto waiting = std::async(std::launch::async, [&] { return watcher->WaitForChange(-1); });
   // A zero-length wait_for only confirms that the waiter has not returned yet. It does not prove
   // that the thread is already blocked.
   EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
   monitor->Delete();
   // The twenty real seconds only bound a broken run. A working watcher is woken as soon as Delete
   // delivers.
   ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
   // get rethrows the exception that was raised inside the waiting thread.
   EXPECT_THROW(waiting.get(), Orrery::Fault::ManagedObjectNotFound::Exception);
}

TEST_F(ChangeMonitorTest, AfterADeletionEveryWaitThrowsAtOnceEvenWithChangesQueued)
{
   auto watcher = Watch(false);
   monitor->Change("name", "queued");
   monitor->Delete();
   // The queued 'queued' change is never returned. Both waits, each with a zero time-out, throw
   // the deletion instead of returning the change or timing out.
   for (int i = 0; i < 2; ++i) {
      try {
         watcher->WaitForChange(0);
         ADD_FAILURE() << "no deletion thrown";
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
         // The fault names the watched object, vm-1.
         EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "vm-1");
      }
   }
}

TEST_F(ChangeMonitorTest, TheTimeOutIsOneDeadlineForTheWholeWait)
{
   // While this is in scope, the deadline passes only through Advance calls. The 5'000'000
   // time-out is five seconds, as the log line shows, so these numbers are in microseconds.
   Basalt::System::ScopedManualClock clock;
   auto watcher = Watch(false);
   auto waiting = std::async(std::launch::async, [&] { return watcher->WaitForChange(5'000'000); });
   // Each skipped change shows that the waiter has taken its deadline and looked at the queue.
   monitor->Change("config", "first");
   // Polling for the first skip proves that the waiter has started waiting and taken its deadline
   // before the clock moves.
   ASSERT_TRUE(Eventually([&] { return log.Writer().Count("Ignoring update for unexpected property 'config'") == 1; }));
   // Three of the five seconds pass. If each wake-up restarted the time-out, the next skip would
   // move the deadline to 3 + 5 = 8 seconds.
   clock->Advance(3'000'000);
   monitor->Change("config", "second");
   ASSERT_TRUE(Eventually([&] { return log.Writer().Count("Ignoring update for unexpected property 'config'") == 2; }));
   EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
   // 3 + 2 = 5 seconds reaches the original deadline, so the wait ends with TimeoutException even
   // though a change woke it in between.
   clock->Advance(2'000'000);
   ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
   EXPECT_THROW(waiting.get(), Basalt::TimeoutException);
   EXPECT_TRUE(log.Writer().WaitForContaining("Timed out (5 sec) waiting for change on 'name' for "));
}

TEST_F(ChangeMonitorTest, AWaitWithAChangeQueuedDoesNotWait)
{
   Basalt::System::ScopedManualClock clock;
   auto watcher = Watch(false);
   monitor->Change("name", "ready");
   // A queued change is returned by a zero time-out without the clock moving. The next zero wait
   // finds the queue empty and times out at once.
   EXPECT_EQ(watcher->WaitForChangeOf<std::string>(0), "ready");
   EXPECT_THROW(watcher->WaitForChange(0), Basalt::TimeoutException);
}

// Against a real monitor: after a reconnect on a new session the filter made anew reports the
// unchanged value, which is not handed out; the next real change is.
class ChangeMonitorOnALinkTest : public ::testing::Test {
protected:
   // The monitor, if one was created, is stopped first. Then the collector is shut down, and
   // finally the destructor waits for every call thread to go idle.
   ~ChangeMonitorOnALinkTest() override
   {
      if (monitor) {
         monitor->Stop(true);
      }
      inventory.collector->Shutdown();
      threads.AwaitIdle();
   }

   // Each key makes a distinct session, so "s1" and "s2" stand for the sessions before and after
   // the reconnect.
   Ref<ScriptedAdapter> Connect(const std::string& key)
   {
      Ref<Orrery::Session> session(new Orrery::Session(key, "user", static_cast<Basalt::Object*>(nullptr)));
      return Ref<ScriptedAdapter>(new ScriptedAdapter(inventory.server, session.Get(), threads));
   }

   Inventory inventory;
   CallThreads threads;
   // Captures the log of the monitor named ChangeMonitorLink, where fired callbacks are counted.
   NamedLogCapture monitorLog{"ChangeMonitorLink"};
   TestSupport::LogCapture log;
   Ref<PropertyMonitor> monitor;
};

TEST_F(ChangeMonitorOnALinkTest, TheValueReportedAgainAfterAReconnectIsNoChange)
{
   auto first = Connect("s1");
   std::atomic<int> reconnects{0};
   Dr::CreatePropertyMonitor("ChangeMonitorLink", first.Get(), Ref<PC>(new PC(first.Get(), inventory.collector->_GetRef())).Get(),
                             nullptr, [&](PropertyMonitor*) { ++reconnects; }, monitor);
   ChangeMonitor watcher(inventory.vm1->_GetRef(), "name", monitor.Get(), log.Logger(), false);
   // The filter's first report is the object's current name, vm-1, which is handed out because the
   // initial value is not ignored.
   EXPECT_EQ(watcher.WaitForChangeOf<std::string>(-1), "vm-1");
   first->Drop();
   // Dropping the first adapter leads to the reconnect callback given to CreatePropertyMonitor,
   // which is counted here.
   ASSERT_TRUE(Eventually([&] { return reconnects == 1; }));
   auto second = Connect("s2");
   monitor->Reconnect(second.Get(), Ref<PC>(new PC(second.Get(), inventory.collector->_GetRef())).Get(), nullptr);
   // Two fired callbacks mean that the initial report and the repeat on the new session have both
   // been delivered before the rename. The next wait can only return 'renamed' if the repeated
   // vm-1 was dropped.
   ASSERT_TRUE(Eventually([&] {
      size_t fired = 0;
      for (const std::string& message : monitorLog.Writer().Messages()) {
         // rfind starting at position 0 tests whether the message begins with the prefix.
         fired += message.rfind("Firing callback with arguments:", 0) == 0 ? 1 : 0;
      }
      return fired == 2;
   }));
   inventory.vm1->SetText("name", "renamed");
   EXPECT_EQ(watcher.WaitForChangeOf<std::string>(-1), "renamed");
}

} // namespace
