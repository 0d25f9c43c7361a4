// The property monitor against an in-process collector through a scripted adapter: deliveries,
// registrations, disconnects and reconnects, stopping, filter destruction.

#include "monitorTestAdapter.h"

#include <support/monitorCalls.h>

#include <common/propertyMonitor.h>
#include <common/propertyMonitorGate.h>

#include <basalt/exception.h>
#include <basalt/lock.h>
#include <orrery/faults.h>

#include <future>
#include <set>

namespace {

using namespace MonitorTest;
using Dr::PropertyMonitor;
using Token = PropertyMonitor::Token;

using Recorder = TestSupport::CallbackRecord;
using TestSupport::DescribeCall;

// Each test gets its own in-process inventory and collector, its own CallThreads, a log capture
// for this monitor's name, and every monitor the test made, which the destructor stops.
class PropertyMonitorTest : public ::testing::Test {
protected:
   // Used both as the monitor's name and as the log capture's name, so log checks see only this
   // monitor's lines.
   static constexpr const char* Name = "MonitorUnderTest";

   PropertyMonitorTest() : log(Name) {}

   // Monitors are stopped first, while the collector is still up to answer their cancels and
   // filter destroys; waiting for the call threads comes last, so no call is still running when
   // the members are destroyed.
   ~PropertyMonitorTest() override
   {
      for (const Ref<PropertyMonitor>& each : monitors) {
         each->Stop(true);
      }
      monitors.clear();
      inventory.collector->Shutdown(); // ends the polls of dropped links
      threads.AwaitIdle();
   }

   // Each call makes a new session with key sessionKey, so "s1", "s2", "s3" model links over
   // different sessions, while reusing one adapter models a reconnect on the same session.
   Ref<ScriptedAdapter> Connect(const std::string& sessionKey)
   {
      Ref<Orrery::Session> session(new Orrery::Session(sessionKey, "user-" + sessionKey, static_cast<Basalt::Object*>(nullptr)));
      return Ref<ScriptedAdapter>(new ScriptedAdapter(inventory.server, session.Get(), threads));
   }

   // The collector is reached through adapter, so its calls pass through the adapter's Hold, Fail
   // and Drop scripting and are counted there.
   Ref<PC> CollectorOn(ScriptedAdapter* adapter) { return Ref<PC>(new PC(adapter, inventory.collector->_GetRef())); }

   // A monitor on adapter whose reconnect functor only counts and notes the call; the test answers.
   Ref<PropertyMonitor> Monitor(ScriptedAdapter* adapter, bool withReconnect = true)
   {
      Ref<PropertyMonitor> made;
      Ref<PC> collector = CollectorOn(adapter);
      // Without withReconnect the overload without a reconnect functor is used, which is what the
      // no-functor test needs.
      if (withReconnect) {
         Dr::CreatePropertyMonitor(Name, adapter, collector.Get(), nullptr, ReconnectCounter(), made);
      } else {
         Dr::CreatePropertyMonitor(Name, adapter, collector.Get(), nullptr, made);
      }
      // Kept so the fixture's destructor stops it.
      monitors.push_back(made);
      return made;
   }

   PropertyMonitor::ReconnectFunctor ReconnectCounter()
   {
      // The functor does not reconnect by itself; the test calls Reconnect, so it decides when the
      // monitor comes back up.
      return [this](PropertyMonitor*) { ++reconnectCalls; };
   }

   void Reconnect(PropertyMonitor* target, ScriptedAdapter* adapter, PropertyMonitor::PropertyMonitorCtx* context = nullptr)
   {
      // Hands the monitor a new link: the adapter, a collector reached through it, and an optional
      // context.
      target->Reconnect(adapter, CollectorOn(adapter).Get(), context);
   }

   // Until the monitor has polled on adapter.
   bool AwaitPoll(ScriptedAdapter* adapter)
   {
      // Counts every WaitForUpdates call ever made on adapter, so this becomes true once the first
      // poll has started, not only while one is waiting.
      return Eventually([&] { return adapter->Calls("WaitForUpdates") >= 1; });
   }

   // Drops adapter's link and waits until the monitor has asked its owner for the calls-th time.
   bool DropAndAwaitReconnectCall(ScriptedAdapter* adapter, int calls)
   {
      adapter->Drop();
      // reconnectCalls is cumulative for the test, so calls is the running total: 2 for the second
      // drop.
      return Eventually([&] { return reconnectCalls == calls; });
   }

   Token WatchName(PropertyMonitor* target, Node* node, Recorder& recorder)
   {
      // Registers for the "name" property of node and returns the token.
      return target->RegisterCallback(node->_GetRef(), std::vector<std::string>{"name"}, recorder.Functor(), false);
   }

   Inventory inventory;
   CallThreads threads;
   NamedLogCapture log;
   std::vector<Ref<PropertyMonitor>> monitors;
   // Atomic because the reconnect functor runs on the monitor's threads while the test reads it.
   std::atomic<int> reconnectCalls{0};
};

TEST_F(PropertyMonitorTest, ChangesOfARegistrationArriveInOrderAfterTheCurrentValue)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   const Token token = WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   EXPECT_NE(token, PropertyMonitor::INVALID_TOKEN);
   // Waiting for the current value first makes "vm-1" the first line; each change below is then
   // awaited before the next, so no two changes can be folded into one answer.
   ASSERT_TRUE(recorder.WaitForCount(1));
   size_t expected = 1;
   for (const char* name : {"a", "b", "c"}) {
      inventory.vm1->SetText("name", name);
      // expected goes 2, 3, 4 after "a", "b", "c".
      ASSERT_TRUE(recorder.WaitForCount(++expected)) << name;
   }
   EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"vm-1 name=\"vm-1\"", "vm-1 name=\"a\"", "vm-1 name=\"b\"",
                                                          "vm-1 name=\"c\""}));
   EXPECT_TRUE(monitor->IsConnected());
   EXPECT_FALSE(monitor->IsReconnectPending());
}

TEST_F(PropertyMonitorTest, TokensComeFromOneCounterAndZeroIsIgnored)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   // Callbacks and stop callbacks draw from one counter: 1, 2, 3 in registration order.
   EXPECT_EQ(WatchName(monitor.Get(), inventory.vm1.Get(), recorder), 1u);
   EXPECT_EQ(monitor->RegisterStopCallback([] {}), 2u);
   EXPECT_EQ(WatchName(monitor.Get(), inventory.vm2.Get(), recorder), 3u);
   // INVALID_TOKEN is accepted by both unregister calls and does nothing.
   EXPECT_NO_THROW(monitor->UnregisterCallback(PropertyMonitor::INVALID_TOKEN));
   EXPECT_NO_THROW(monitor->UnregisterStopCallback(PropertyMonitor::INVALID_TOKEN));
   // A token of the other kind is unknown to that call, so it throws and logs.
   EXPECT_THROW(monitor->UnregisterCallback(2), Basalt::InvalidArgumentException) << "a stop callback's token";
   EXPECT_THROW(monitor->UnregisterStopCallback(1), Basalt::InvalidArgumentException);
   EXPECT_TRUE(log.Writer().Contains("No callback associated with token - cannot unregister", 3));
   monitor->UnregisterCallback(1);
   // Once removed, a token is unknown like any other.
   EXPECT_THROW(monitor->UnregisterCallback(1), Basalt::InvalidArgumentException) << "a second time";
}

TEST_F(PropertyMonitorTest, AMonitorMadeWithoutAConnectionAsksForOneAndRegistrationsWaitForIt)
{
   Ref<PropertyMonitor> monitor;
   auto adapter = Connect("s1");
   // This form gets no link, only a functor; the functor reconnects from inside the call on
   // adapter s1, and the registration made afterwards still gets its current value once the link
   // exists.
   Dr::CreatePropertyMonitor(Name, [&](PropertyMonitor* asking) { Reconnect(asking, adapter.Get()); }, monitor);
   monitors.push_back(monitor);
   Recorder recorder;
   EXPECT_NE(WatchName(monitor.Get(), inventory.vm1.Get(), recorder), PropertyMonitor::INVALID_TOKEN);
   ASSERT_TRUE(recorder.WaitForCount(1));
   EXPECT_EQ(recorder.Lines().front(), "vm-1 name=\"vm-1\"");
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, ADropWhileThePollWaitsCallsTheReconnectFunctorOnceAndAnOutageChangeArrivesOnce)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   // Waiting for the poll makes the drop fail a waiting WaitForUpdates rather than a filter
   // creation.
   ASSERT_TRUE(AwaitPoll(first.Get()));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   EXPECT_FALSE(monitor->IsConnected());
   // Changed while no link exists: the change reaches the callback only through the next link.
   inventory.vm1->SetText("name", "during-outage");
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get());
   // Count 2 shows the new link reports the current value "during-outage" once, without repeating
   // "vm-1".
   ASSERT_TRUE(recorder.WaitForCount(2));
   ASSERT_TRUE(AwaitPoll(second.Get()));
   inventory.vm1->SetText("name", "after");
   ASSERT_TRUE(recorder.WaitForCount(3));
   EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"vm-1 name=\"vm-1\"", "vm-1 name=\"during-outage\"",
                                                          "vm-1 name=\"after\""}));
   EXPECT_EQ(reconnectCalls, 1);
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, ADropWhileAFilterCreationIsHeldKeepsTheRegistrationAndDisconnectsOnce)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   ASSERT_TRUE(AwaitPoll(first.Get()));
   // Hold makes this adapter's CreateFilter wait until it is released or the link is dropped.
   first->Hold("CreateFilter");
   Recorder recorder;
   // Run on another thread because the registration blocks on the held creation.
   auto registering = std::async(std::launch::async, [&] { return WatchName(monitor.Get(), inventory.vm1.Get(), recorder); });
   ASSERT_TRUE(Eventually([&] { return first->Waiting("CreateFilter") == 1; }));
   first->Drop(); // fails the held creation and the waiting poll: one disconnect
   const Token token = registering.get();
   // The registration keeps a valid token even though its filter was never made on s1.
   EXPECT_NE(token, PropertyMonitor::INVALID_TOKEN);
   ASSERT_TRUE(Eventually([&] { return reconnectCalls >= 1; }));
   inventory.vm1->SetText("name", "during-outage");
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get());
   // The first and only line comes from s2, since the filter on s1 was never finished.
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(AwaitPoll(second.Get()));
   EXPECT_EQ(recorder.Lines(), std::vector<std::string>{"vm-1 name=\"during-outage\""});
   // One reconnect call, though both the creation and the poll failed.
   EXPECT_EQ(reconnectCalls, 1);
}

TEST_F(PropertyMonitorTest, ALateFailureOfThePollOfAnEarlierLinkLeavesTheNewLinkUp)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(AwaitPoll(first.Get()));
   first->Hold("CancelWaitForUpdates"); // the old poll goes on waiting
   // ForceDisconnect's cancel is held, so s1's poll is still outstanding after the monitor has
   // moved on.
   monitor->ForceDisconnect();
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(recorder.WaitForCount(2));
   ASSERT_TRUE(AwaitPoll(second.Get()));
   first->Drop(); // now the old poll fails
   // The old poll's failure is logged and ignored: the new link stays up and there is no second
   // reconnect call.
   ASSERT_TRUE(log.Writer().WaitFor("Ignoring the end of a WaitForUpdates of an earlier connection"));
   EXPECT_TRUE(monitor->IsConnected());
   EXPECT_EQ(reconnectCalls, 1);
   inventory.vm1->SetText("name", "still-watched");
   ASSERT_TRUE(recorder.WaitForCount(3));
   EXPECT_EQ(recorder.Lines().back(), "vm-1 name=\"still-watched\"");
}

TEST_F(PropertyMonitorTest, ForceDisconnectWhileDisconnectedDoesNothing)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   ASSERT_TRUE(AwaitPoll(first.Get()));
   monitor->ForceDisconnect();
   // A second ForceDisconnect while already disconnected adds no reconnect call, no cancel and no
   // "Handling disconnect." line.
   monitor->ForceDisconnect();
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   ASSERT_TRUE(Eventually([&] { return first->Calls("CancelWaitForUpdates") == 1; }));
   monitor->Stop(true);
   EXPECT_EQ(first->Calls("CancelWaitForUpdates"), 1) << "a stop while disconnected cancels nothing";
   EXPECT_EQ(log.Writer().Count("Handling disconnect."), 1u);
}

TEST_F(PropertyMonitorTest, AFailedPollWithoutAReconnectFunctorLeavesTheMonitorDisconnected)
{
   auto first = Connect("s1");
   // Made without a reconnect functor, so a failed poll has no one to ask.
   auto monitor = Monitor(first.Get(), false);
   ASSERT_TRUE(AwaitPoll(first.Get()));
   first->Drop();
   ASSERT_TRUE(log.Writer().WaitFor("This PropertyMonitor has no reconnect functor"));
   EXPECT_FALSE(monitor->IsConnected());
   // The log line includes the adapter's exception text.
   EXPECT_TRUE(log.Writer().Contains("Received exception in WaitForUpdatesFailed:\nconnection dropped", 4));
}

TEST_F(PropertyMonitorTest, APollCanceledByAnotherCallerOfTheSessionIsRepeated)
{
   auto adapter = Connect("s1");
   // Only the first WaitForUpdates fails, with RequestCanceled; the monitor polls again instead of
   // disconnecting, so the delivery still arrives and reconnectCalls stays 0.
   adapter->Fail("WaitForUpdates", 1, [] { Orrery::ThrowFault<Orrery::Fault::RequestCanceled>("canceled by a neighbour"); });
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   EXPECT_TRUE(monitor->IsConnected());
   EXPECT_EQ(reconnectCalls, 0);
   EXPECT_TRUE(log.Writer().Contains("WaitForUpdates was canceled by another caller on this session; polling again"));
}

TEST_F(PropertyMonitorTest, ADropWhileFiltersAreRecreatedDisconnectsAgainAndTheNextLinkMakesThemAll)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   // Three registrations, so a reconnect must make three filters again.
   for (Node* vm : {inventory.vm1.Get(), inventory.vm2.Get(), inventory.vm3.Get()}) {
      WatchName(monitor.Get(), vm, recorder);
   }
   ASSERT_TRUE(recorder.WaitForCount(3));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   auto second = Connect("s2");
   // With CreateFilter held, the recreation on s2 stops at its first filter, and the drop below
   // hits it there.
   second->Hold("CreateFilter");
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(Eventually([&] { return second->Waiting("CreateFilter") == 1; }));
   ASSERT_TRUE(DropAndAwaitReconnectCall(second.Get(), 2));
   EXPECT_EQ(second->Calls("CreateFilter"), 1) << "the re-creation stops at the failed link";
   EXPECT_EQ(second->Calls("WaitForUpdates"), 0) << "no poll on a link that failed";
   EXPECT_FALSE(monitor->IsConnected());
   // vm-2 changes while no link exists, so s3 reports it as the current value.
   inventory.vm2->SetText("name", "changed");
   auto third = Connect("s3");
   Reconnect(monitor.Get(), third.Get());
   // 6 = 3 lines from s1 plus 3 current values from s3; the multiset leaves the order among
   // registrations open.
   ASSERT_TRUE(recorder.WaitForCount(6));
   const auto lines = recorder.Lines();
   EXPECT_EQ(std::multiset<std::string>(lines.begin() + 3, lines.end()),
             (std::multiset<std::string>{"vm-1 name=\"vm-1\"", "vm-2 name=\"changed\"", "vm-3 name=\"vm-3\""}));
   ASSERT_TRUE(AwaitPoll(third.Get()));
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, AFaultOfTheRequestWhileRecreatingLeavesThatRegistrationWithoutAFilter)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder one;
   Recorder two;
   WatchName(monitor.Get(), inventory.vm1.Get(), one);
   WatchName(monitor.Get(), inventory.vm2.Get(), two);
   ASSERT_TRUE(one.WaitForCount(1));
   ASSERT_TRUE(two.WaitForCount(1));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   auto second = Connect("s2");
   // Only the first CreateFilter on s2 fails; the checks show that vm-1's registration goes
   // without a filter while vm-2's is made and delivered, and the link stays up with no second
   // reconnect call.
   second->Fail("CreateFilter", 1, [] { Orrery::ThrowFault<Orrery::Fault::InvalidArgument>("not any more"); });
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(two.WaitForCount(2));
   ASSERT_TRUE(AwaitPoll(second.Get()));
   EXPECT_TRUE(log.Writer().WaitForContaining("Caught InvalidArgument while reregistering filters post reconnect:\n"));
   EXPECT_EQ(one.Lines().size(), 1u);
   EXPECT_EQ(reconnectCalls, 1);
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, AnyOtherFailureWhileRecreatingRunsTheDisconnectHandling)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   auto second = Connect("s2");
   // A SystemError, unlike InvalidArgument, counts as a disconnect: a second reconnect call and no
   // poll on s2.
   second->Fail("CreateFilter", 1, [] { Orrery::ThrowFault<Orrery::Fault::SystemError>("the server broke"); });
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 2; }));
   EXPECT_FALSE(monitor->IsConnected());
   EXPECT_EQ(second->Calls("WaitForUpdates"), 0);
}

TEST_F(PropertyMonitorTest, AReconnectOnTheSameSessionDestroysTheFiltersOfTheOldLink)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   WatchName(monitor.Get(), inventory.vm2.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(2));
   monitor->ForceDisconnect();
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   // A reconnect on the same adapter and session: both filters of the old link are destroyed and
   // made again.
   Reconnect(monitor.Get(), adapter.Get());
   ASSERT_TRUE(recorder.WaitForCount(4));
   EXPECT_TRUE(Eventually([&] { return adapter->Calls("DestroyPropertyFilter") == 2; }));
   inventory.vm1->SetText("name", "once");
   // One change adds one line: 5 = 2 first values + 2 current values after reconnecting + 1.
   ASSERT_TRUE(recorder.WaitForCount(5));
   EXPECT_EQ(recorder.Lines().back(), "vm-1 name=\"once\"");
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, AReconnectOnAnotherSessionLeavesTheOldFiltersAlone)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(recorder.WaitForCount(2));
   // Filters of a link on another session are not destroyed through either adapter.
   EXPECT_EQ(first->Calls("DestroyPropertyFilter"), 0) << "the old link is gone";
   EXPECT_EQ(second->Calls("DestroyPropertyFilter"), 0);
}

TEST_F(PropertyMonitorTest, StopWinsOverAReconnectionUnderWay)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   auto second = Connect("s2");
   second->Hold("CreateFilter");
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(Eventually([&] { return second->Waiting("CreateFilter") == 1; }));
   // Stop while the recreation on s2 is held; releasing it afterwards lets the late creation
   // finish after the stop.
   monitor->Stop(false);
   second->Release("CreateFilter");
   // The filter made for the stopped monitor is destroyed, and no poll starts.
   ASSERT_TRUE(Eventually([&] { return second->Calls("DestroyPropertyFilter") == 1; }));
   EXPECT_EQ(second->Calls("WaitForUpdates"), 0);
   EXPECT_FALSE(monitor->IsConnected());
   // A reconnection offered after the stop is refused.
   auto third = Connect("s3");
   // Offered after the stop: nothing is called on s3 and no reconnect is pending.
   Reconnect(monitor.Get(), third.Get());
   EXPECT_FALSE(monitor->IsReconnectPending());
   EXPECT_EQ(third->Calls("CreateFilter") + third->Calls("WaitForUpdates"), 0);
}

TEST_F(PropertyMonitorTest, ObjectsDeletedWhileConnectedAreReportedAsDeletions)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder byObject;
   Recorder bySpec;
   // Two forms of registration, by object for vm-2 and by a spec starting at vm-3; both report the
   // object's removal from the server as a deletion.
   monitor->RegisterCallback(inventory.vm2->_GetRef(), true, byObject.Functor());
   monitor->RegisterCallback(Spec({Props(GetTypes().vm, {"name"})}, {Start(inventory.vm3.Get())}).Get(), bySpec.Functor(),
                             false, false);
   ASSERT_TRUE(byObject.WaitForCount(1));
   ASSERT_TRUE(bySpec.WaitForCount(1));
   inventory.server.UnregisterObject(inventory.vm2.Get());
   inventory.server.UnregisterObject(inventory.vm3.Get());
   ASSERT_TRUE(byObject.WaitForCount(2));
   ASSERT_TRUE(bySpec.WaitForCount(2));
   EXPECT_EQ(byObject.Lines().back(), "deleted vm-2");
   EXPECT_EQ(bySpec.Lines().back(), "deleted vm-3");
   EXPECT_TRUE(log.Writer().WaitForContaining("Object being watched was destroyed: vm-2"));
}

TEST_F(PropertyMonitorTest, AnObjectDeletedWhileDisconnectedIsReportedWhenTheFilterIsMadeAgain)
{
   auto first = Connect("s1");
   auto monitor = Monitor(first.Get());
   Recorder recorder;
   WatchName(monitor.Get(), inventory.vm2.Get(), recorder);
   ASSERT_TRUE(recorder.WaitForCount(1));
   ASSERT_TRUE(DropAndAwaitReconnectCall(first.Get(), 1));
   // Removed while no link exists, so the deletion is found only when s2 makes the filter again.
   inventory.server.UnregisterObject(inventory.vm2.Get());
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get());
   ASSERT_TRUE(recorder.WaitForCount(2));
   EXPECT_EQ(recorder.Lines().back(), "deleted vm-2");
   ASSERT_TRUE(AwaitPoll(second.Get()));
   EXPECT_TRUE(monitor->IsConnected());
}

// Registrations for an object that does not exist: the reporting forms hear of it once, naming the
// object the server named; none has a filter to destroy when it ends.
TEST_F(PropertyMonitorTest, RegistrationsForAMissingObject)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   // An id the server has no object for.
   Ref<MoRef> ghost(new MoRef(GetTypes().vm.GetName(), "vm-ghost"));
   Recorder silent;
   Recorder reporting;
   Recorder reportingBySpec;
   // A plain registration and two report-missing forms; only the latter two hear of the missing
   // object.
   const Token tokens[] = {
      monitor->RegisterCallback(ghost.Get(), std::vector<std::string>{"name"}, silent.Functor(), false),
      monitor->RegisterCallbackReportMissing(ghost.Get(), false, reporting.Functor()),
      monitor->RegisterCallbackReportMissing(Spec({Props(GetTypes().vm, {"name"})}, {new PC::ObjectSpec(ghost.Get())}).Get(),
                                             reportingBySpec.Functor(), false, false),
   };
   ASSERT_TRUE(reporting.WaitForCount(1));
   ASSERT_TRUE(reportingBySpec.WaitForCount(1));
   EXPECT_EQ(reporting.Lines(), std::vector<std::string>{"deleted vm-ghost"});
   EXPECT_EQ(reportingBySpec.Lines(), std::vector<std::string>{"deleted vm-ghost"});
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to create PropertyCollector filter for nonexistent object"));
   // Every form still gets a valid token that unregisters without throwing, and none made a
   // filter, so no DestroyPropertyFilter is called.
   for (Token token : tokens) {
      EXPECT_NE(token, PropertyMonitor::INVALID_TOKEN);
      monitor->UnregisterCallback(token);
   }
   monitor->Stop(true);
   EXPECT_TRUE(silent.Lines().empty());
   EXPECT_EQ(adapter->Calls("DestroyPropertyFilter"), 0);
}

TEST_F(PropertyMonitorTest, AnInvalidPropertyRefusesTheRegistration)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   // The invalid property throws from RegisterCallback itself, leaving nothing registered and the
   // link up.
   EXPECT_THROW(monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"noSuchProperty"},
                                          recorder.Functor(), false),
                Orrery::Fault::InvalidProperty::Exception);
   EXPECT_TRUE(log.Writer().Contains("Failed to create PropertyCollector filter for path noSuchProperty", 3));
   EXPECT_THROW(monitor->UnregisterCallback(1), Basalt::InvalidArgumentException) << "nothing was registered";
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, AHungCreationBlocksNeitherStopNorTheMonitorsQuestions)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   ASSERT_TRUE(AwaitPoll(adapter.Get()));
   adapter->Hold("CreateFilter");
   Recorder recorder;
   auto registering = std::async(std::launch::async, [&] { return WatchName(monitor.Get(), inventory.vm1.Get(), recorder); });
   ASSERT_TRUE(Eventually([&] { return adapter->Waiting("CreateFilter") == 1; }));
   // IsConnected answers while the creation is held.
   EXPECT_TRUE(monitor->IsConnected());
   bool stopped = false;
   monitor->RegisterStopCallback([&] { stopped = true; });
   // Stop(true) returns and runs the stop callback while the creation is still held.
   monitor->Stop(true);
   EXPECT_TRUE(stopped);
   adapter->Release("CreateFilter");
   // Released after the stop: the registration still returns a token, but its late filter is
   // destroyed and nothing is delivered.
   EXPECT_NE(registering.get(), PropertyMonitor::INVALID_TOKEN);
   EXPECT_TRUE(Eventually([&] { return adapter->Calls("DestroyPropertyFilter") == 1; })) << "the late filter";
   EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(PropertyMonitorTest, UnregisteringDuringADeliveryEndsTheRegistrationWithoutWaiting)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   // Shared with the callback, which may still be returning when the test ends.
   struct Shared {
      Latch entered;
      Latch proceed;
      std::atomic<int> calls{0};
   };
   auto shared = std::make_shared<Shared>();
   const Token token = monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                                                 [shared](MoRef*, DataArray*, bool) {
                                                    // Only the first call blocks; calls counts every
                                                    // call.
                                                    if (++shared->calls == 1) {
                                                       shared->entered.Open();
                                                       shared->proceed.Wait();
                                                    }
                                                 },
                                                 false);
   shared->entered.Wait();
   inventory.vm1->SetText("name", "queued");
   // The change is queued behind the running callback once its answer is logged.
   ASSERT_TRUE(log.Writer().WaitForContaining("\"queued\""));
   // Called on the test thread before proceed opens; if it waited for the running callback, it
   // would never return.
   monitor->UnregisterCallback(token);
   shared->proceed.Open();
   ASSERT_TRUE(Eventually([&] { return adapter->Calls("DestroyPropertyFilter") == 1; }));
   monitor->Stop(true);
   // The queued "queued" change was never delivered.
   EXPECT_EQ(shared->calls, 1);
}

TEST_F(PropertyMonitorTest, StopFromInsideACallbackDoesNotWaitForItself)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   auto returned = std::make_shared<Latch>(); // outlives the test body if the callback does
   std::atomic<int> stopCallbacks{0};
   monitor->RegisterStopCallback([&] { ++stopCallbacks; });
   Recorder other;
   WatchName(monitor.Get(), inventory.vm2.Get(), other); // a second registration, stopped too
   // The callback calls Stop(true) from the delivery thread; if Stop waited for this callback,
   // returned would never open.
   monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                             [monitor = monitor.Get(), returned](MoRef*, DataArray*, bool) {
                                monitor->Stop(true);
                                returned->Open();
                             },
                             false);
   returned->Wait();
   // Stop callbacks ran once, stopping the other registration along with this one.
   EXPECT_EQ(stopCallbacks, 1);
   EXPECT_FALSE(monitor->IsConnected());
}

TEST_F(PropertyMonitorTest, StopWaitsForARunningCallbackWithoutHoldingTheMonitor)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   struct Shared {
      Latch entered;
      Latch proceed;
      std::atomic<bool> answered{false};
   };
   auto shared = std::make_shared<Shared>();
   monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                             [shared, monitor = monitor.Get()](MoRef*, DataArray*, bool) {
                                shared->entered.Open();
                                shared->proceed.Wait();
                                // If Stop held the monitor's lock while waiting for this callback,
                                // this call would block and Stop would never return.
                                monitor->IsConnected(); // needs the monitor's lock
                                shared->answered = true;
                             },
                             false);
   shared->entered.Wait();
   auto stopping = std::async(std::launch::async, [&] { monitor->Stop(true); });
   // IsConnected answers from the test thread while Stop waits, so the lock is not held during the
   // wait.
   ASSERT_TRUE(Eventually([&] { return !monitor->IsConnected(); }));
   // Stop has not returned while the callback is blocked.
   EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "Stop waits";
   shared->proceed.Open();
   ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
   EXPECT_TRUE(shared->answered);
}

// A context whose release asks the monitor something, as a connection that closes may reach code
// that does: the monitor lets it go only after its own lock.
class ProbingContext : public PropertyMonitor::PropertyMonitorCtx {
public:
   // Holds references to the test's pointer and counter; the pointer is set only after creation,
   // so a release during creation skips the probe.
   ProbingContext(PropertyMonitor*& monitor, std::atomic<int>& released) : _monitor(monitor), _released(released) {}
   ~ProbingContext() override
   {
      if (_monitor != nullptr) {
         _monitor->IsConnected();
      }
      // Counted after the probe, so released shows a finished release, probe included.
      ++_released;
   }

private:
   PropertyMonitor*& _monitor;
   std::atomic<int>& _released;
};

TEST_F(PropertyMonitorTest, AContextIsReleasedOutsideTheMonitorsLock)
{
   PropertyMonitor* target = nullptr;
   std::atomic<int> released{0};
   auto first = Connect("s1");
   Ref<PropertyMonitor> monitor;
   Dr::CreatePropertyMonitor(Name, first.Get(), CollectorOn(first.Get()).Get(),
                             Ref<ProbingContext>(new ProbingContext(target, released)).Get(), ReconnectCounter(),
                             monitor);
   monitors.push_back(monitor);
   target = monitor.Get();
   ASSERT_TRUE(AwaitPoll(first.Get()));
   first->Drop(); // the disconnect drops the context
   // The disconnect releases the first context.
   ASSERT_TRUE(Eventually([&] { return released == 1; }));
   auto second = Connect("s2");
   Reconnect(monitor.Get(), second.Get(), Ref<ProbingContext>(new ProbingContext(target, released)).Get());
   ASSERT_TRUE(Eventually([&] { return monitor->IsConnected(); }));
   monitor->Stop(true); // and so does a stop
   // Stop releases the second.
   EXPECT_TRUE(Eventually([&] { return released == 2; }));
}

TEST_F(PropertyMonitorTest, TwelveRegistrationsStoppedTogetherAreDestroyedFiveAtATime)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   const std::vector<Node*> nodes = {inventory.vm1.Get(),  inventory.vm2.Get(),   inventory.vm3.Get(),
                                     inventory.ds1.Get(),  inventory.ds2.Get(),   inventory.ds3.Get(),
                                     inventory.ds4.Get(),  inventory.host1.Get(), inventory.host2.Get(),
                                     inventory.host3.Get(), inventory.root.Get(), inventory.dc1.Get()};
   for (Node* node : nodes) {
      WatchName(monitor.Get(), node, recorder);
   }
   ASSERT_TRUE(recorder.WaitForCount(12));
   adapter->Hold("DestroyPropertyFilter");
   monitor->Stop(false);
   // With DestroyPropertyFilter held, at most five destroys are outstanding at once.
   ASSERT_TRUE(Eventually([&] { return adapter->Waiting("DestroyPropertyFilter") == 5; }));
   EXPECT_EQ(adapter->Calls("DestroyPropertyFilter"), 5);
   // Each ReleaseOne lets one more destroy start: calls go 6, 7, … 12 while five keep waiting.
   for (int next = 6; next <= 12; ++next) {
      adapter->ReleaseOne("DestroyPropertyFilter");
      ASSERT_TRUE(Eventually([&] { return adapter->Calls("DestroyPropertyFilter") == next; }));
      ASSERT_TRUE(Eventually([&] { return adapter->Waiting("DestroyPropertyFilter") == 5; }));
   }
   adapter->Release("DestroyPropertyFilter");
   // The log reports a destroy that succeeded once all are let go.
   EXPECT_TRUE(log.Writer().WaitFor("Async call to Filter.Destroy succeeded."));
}

TEST_F(PropertyMonitorTest, TwoMonitorsOnOneSessionPollSideBySide)
{
   // One adapter and session for both monitors.
   auto adapter = Connect("shared");
   auto one = Monitor(adapter.Get());
   auto two = Monitor(adapter.Get());
   Recorder first;
   Recorder second;
   WatchName(one.Get(), inventory.vm1.Get(), first);
   WatchName(two.Get(), inventory.vm2.Get(), second);
   ASSERT_TRUE(first.WaitForCount(1));
   ASSERT_TRUE(second.WaitForCount(1));
   inventory.vm1->SetText("name", "one");
   inventory.vm2->SetText("name", "two");
   ASSERT_TRUE(first.WaitForCount(2));
   ASSERT_TRUE(second.WaitForCount(2));
   // Stopping one cancels every waiting poll of the session; the other polls on.
   one->Stop(true);
   ASSERT_TRUE(Eventually([&] { return adapter->Calls("CancelWaitForUpdates") == 1; }));
   inventory.vm2->SetText("name", "two-again");
   ASSERT_TRUE(second.WaitForCount(3));
   EXPECT_EQ(first.Lines(), (std::vector<std::string>{"vm-1 name=\"vm-1\"", "vm-1 name=\"one\""}));
   EXPECT_EQ(second.Lines(), (std::vector<std::string>{"vm-2 name=\"vm-2\"", "vm-2 name=\"two\"", "vm-2 name=\"two-again\""}));
   // two was not counted as disconnected: it stays up with no reconnect call after its poll was
   // canceled too.
   EXPECT_TRUE(two->IsConnected());
   EXPECT_EQ(reconnectCalls, 0);
}

TEST_F(PropertyMonitorTest, AMonitorReleasedWithAPollInFlightCancelsItAndFiresItsStopCallbacks)
{
   auto adapter = Connect("s1");
   std::atomic<int> stopCallbacks{0};
   Recorder recorder;
   {
      // Not added to monitors, so the only reference goes at the end of this block.
      Ref<PropertyMonitor> monitor;
      Dr::CreatePropertyMonitor(Name, adapter.Get(), CollectorOn(adapter.Get()).Get(), nullptr, ReconnectCounter(), monitor);
      monitor->RegisterStopCallback([&] { ++stopCallbacks; });
      WatchName(monitor.Get(), inventory.vm1.Get(), recorder);
      ASSERT_TRUE(recorder.WaitForCount(1));
      ASSERT_TRUE(AwaitPoll(adapter.Get()));
   }
   // The last reference may go with a completion that held the monitor for a moment.
   EXPECT_TRUE(Eventually([&] { return stopCallbacks == 1; }));
   ASSERT_TRUE(Eventually([&] { return adapter->Calls("CancelWaitForUpdates") == 1; }));
   EXPECT_TRUE(Eventually([&] { return adapter->Calls("DestroyPropertyFilter") == 1; }));
   // Nobody delivers this change, and no reconnect is asked for.
   inventory.vm1->SetText("name", "nobody-listens");
   EXPECT_EQ(reconnectCalls, 0);
}

TEST_F(PropertyMonitorTest, StopCallbacksRunOnceAndOneRegisteredLaterRunsSoon)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   std::atomic<int> before{0};
   std::atomic<int> unregistered{0};
   // The first stop callback throws; the log line shows it, and the others still run.
   monitor->RegisterStopCallback([&] { throw std::runtime_error("stop callback fails"); });
   monitor->RegisterStopCallback([&] { ++before; });
   // Removed before the stop, so it never runs.
   monitor->UnregisterStopCallback(monitor->RegisterStopCallback([&] { ++unregistered; }));
   monitor->Stop(true);
   // A second Stop runs no stop callback again: before stays 1.
   monitor->Stop(true);
   EXPECT_EQ(before, 1);
   EXPECT_EQ(unregistered, 0);
   EXPECT_TRUE(log.Writer().Contains("Ignored exception from stop callback: stop callback fails", 4));
   std::atomic<int> later{0};
   // Registered after the stop, it still runs.
   monitor->RegisterStopCallback([&] { ++later; });
   EXPECT_TRUE(Eventually([&] { return later == 1; }));
}

TEST_F(PropertyMonitorTest, DeliveriesOfOneRegistrationKeepTheirOrderWhileOthersGoOnInParallel)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Latch proceed;
   Recorder slow;
   Recorder fast;
   monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                             [&](MoRef* object, DataArray* changes, bool deleted) {
                                slow.Record(DescribeCall(object, changes, deleted));
                                // Only the first call of this callback blocks.
                                proceed.Wait();
                             },
                             false);
   WatchName(monitor.Get(), inventory.vm2.Get(), fast);
   ASSERT_TRUE(slow.WaitForCount(1));
   ASSERT_TRUE(fast.WaitForCount(1));
   // Each change of vm-1 is answered before the next is made (the answer that reports vm-2's
   // later change reports it too), so none of them is folded into another.
   size_t expected = 1;
   for (const char* name : {"x", "y"}) {
      inventory.vm1->SetText("name", name);
      inventory.vm2->SetText("name", name);
      // fast keeps counting 2 and 3 while slow is still blocked in its first call.
      ASSERT_TRUE(fast.WaitForCount(++expected));
   }
   EXPECT_EQ(slow.Lines().size(), 1u) << "the first callback of vm-1 still runs";
   proceed.Open();
   ASSERT_TRUE(slow.WaitForCount(3));
   EXPECT_EQ(slow.Lines(), (std::vector<std::string>{"vm-1 name=\"vm-1\"", "vm-1 name=\"x\"", "vm-1 name=\"y\""}));
   EXPECT_EQ(fast.Lines(), (std::vector<std::string>{"vm-2 name=\"vm-2\"", "vm-2 name=\"x\"", "vm-2 name=\"y\""}));
   monitor->Stop(true); // the callback that uses this test's locals has returned
}

// Two monitors whose callbacks share a gate: a change that arrives while the first callback runs
// is delivered after it returns, on the first callback's thread.
TEST_F(PropertyMonitorTest, GatedCallbacksOfTwoMonitorsTakeTurns)
{
   // Separate sessions and monitors: the only link between the two callbacks is the gate name.
   auto one = Monitor(Connect("s1").Get());
   auto two = Monitor(Connect("s2").Get());
   struct Shared {
      Latch entered;
      Latch proceed;
      std::mutex mutex;
      std::vector<std::pair<std::string, std::thread::id>> calls;
      // The number of calls so far, this one included.
      size_t Add(MoRef* object)
      {
         std::lock_guard<std::mutex> lock(mutex);
         calls.emplace_back(object->GetId(), std::this_thread::get_id());
         return calls.size();
      }
      size_t Count()
      {
         std::lock_guard<std::mutex> lock(mutex);
         return calls.size();
      }
   };
   auto shared = std::make_shared<Shared>();
   one->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                         Dr::MakeGatedStatusFunctor(
                            [shared](MoRef* object, DataArray*, bool) {
                               // Only the first call blocks inside the gate.
                               if (shared->Add(object) == 1) {
                                  shared->entered.Open();
                                  shared->proceed.Wait();
                               }
                            },
                            "monitor-gate"),
                         false);
   shared->entered.Wait();
   // Made on the test thread but called from two's delivery thread.
   PropertyMonitor::StatusFunctor gated =
      Dr::MakeGatedStatusFunctor([shared](MoRef* object, DataArray*, bool) { shared->Add(object); }, "monitor-gate");
   auto handedOver = std::make_shared<Latch>();
   two->RegisterCallback(inventory.vm2->_GetRef(), std::vector<std::string>{"name"},
                         [gated, handedOver](MoRef* object, DataArray* changes, bool deleted) {
                            gated(object, changes, deleted); // the gate is busy: queued, back at once
                            // Opens after gated returns, which shows the call came back while the
                            // gate was busy.
                            handedOver->Open();
                         },
                         false);
   handedOver->Wait();
   // The vm-2 call has not run yet.
   EXPECT_EQ(shared->Count(), 1u);
   shared->proceed.Open();
   ASSERT_TRUE(Eventually([&] { return shared->Count() == 2; }));
   // The lock is held while the vector is read.
   std::lock_guard<std::mutex> lock(shared->mutex);
   EXPECT_EQ(shared->calls[0].first, "vm-1");
   EXPECT_EQ(shared->calls[1].first, "vm-2");
   EXPECT_EQ(shared->calls[1].second, shared->calls[0].second) << "the thread that held the gate made the call";
}

TEST_F(PropertyMonitorTest, ALeaveReachesOnlyRegistrationsThatAskForIt)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   // Walks down from vms1 through childEntity of folders; both registrations use the same spec and
   // differ only in their last argument.
   const Selections walk = {Traverse("down", GetTypes().folder, "childEntity", false, {ByName("down")})};
   Recorder withLeave;
   Recorder withoutLeave;
   monitor->RegisterCallback(Spec({Props(GetTypes().vm, {"name"})}, {Start(inventory.vms1.Get(), true, walk)}).Get(),
                             withLeave.Functor(), false, true);
   monitor->RegisterCallback(Spec({Props(GetTypes().vm, {"name"})}, {Start(inventory.vms1.Get(), true, walk)}).Get(),
                             withoutLeave.Functor(), false, false);
   // Three VMs are reached at first by each.
   ASSERT_TRUE(withLeave.WaitForCount(3));
   ASSERT_TRUE(withoutLeave.WaitForCount(3));
   inventory.Children(inventory.vms1, {inventory.vm1, inventory.vms1a}); // vm-2 leaves
   // Only the registration that asked for it is told of vm-2's leaving.
   ASSERT_TRUE(withLeave.WaitForCount(4));
   EXPECT_EQ(withLeave.Lines().back(), "deleted vm-2");
   inventory.vm1->SetText("name", "marker");
   // The marker is withoutLeave's fourth line, so nothing was delivered to it for vm-2's leaving.
   ASSERT_TRUE(withoutLeave.WaitForCount(4));
   EXPECT_EQ(withoutLeave.Lines().back(), "vm-1 name=\"marker\"");
}

TEST_F(PropertyMonitorTest, ExceptionsFromCallbacksAreLoggedAndDeliveriesGoOn)
{
   auto adapter = Connect("s1");
   auto monitor = Monitor(adapter.Get());
   Recorder recorder;
   monitor->RegisterCallback(inventory.vm1->_GetRef(), std::vector<std::string>{"name"},
                             [&](MoRef* object, DataArray* changes, bool deleted) {
                                recorder.Record(DescribeCall(object, changes, deleted));
                                throw std::runtime_error("callback fails");
                             },
                             false);
   ASSERT_TRUE(recorder.WaitForCount(1));
   inventory.vm1->SetText("name", "next");
   ASSERT_TRUE(recorder.WaitForCount(2));
   EXPECT_TRUE(log.Writer().WaitFor("Ignored exception from PropertyMonitor callback: callback fails"));
   // A throwing callback leaves the link up, and its next delivery still arrives.
   EXPECT_TRUE(monitor->IsConnected());
   monitor->Stop(true);
}

} // namespace

namespace {

TEST(PropertyMonitorDeathTest, BrokenPreconditionsStopTheProcess)
{
   using namespace MonitorTest;
   Ref<PropertyMonitor> monitor;
   // Each EXPECT_DEATH runs its statement in a child process and matches the message printed on
   // death: a null adapter, an empty reconnect functor, and a null collector each stop the
   // process.
   EXPECT_DEATH(Dr::CreatePropertyMonitor("DeathMonitor", nullptr, nullptr, nullptr, monitor), "adapter != 0");
   EXPECT_DEATH(Dr::CreatePropertyMonitor("DeathMonitor", PropertyMonitor::ReconnectFunctor(), monitor),
                "_reconnect.IsNull");
   Inventory inventory;
   CallThreads threads;
   Ref<Orrery::Session> session(new Orrery::Session("death", "user", static_cast<Basalt::Object*>(nullptr)));
   Ref<ScriptedAdapter> adapter(new ScriptedAdapter(inventory.server, session.Get(), threads));
   // The adapter is real here, so only the null collector breaks a precondition.
   EXPECT_DEATH(Dr::CreatePropertyMonitor("DeathMonitor", adapter.Get(), nullptr, nullptr, monitor),
                "propertyCollector != 0");
}

} // namespace
