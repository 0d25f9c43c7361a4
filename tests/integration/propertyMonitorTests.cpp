// Property monitors on connections to the simulated Hub over loopback TLS: status monitors,
// dropped links and reconnection with the same credentials.

#include "hubMonitorFixture.h"

#include <support/monitorCalls.h>

#include <common/changeMonitor.h>
#include <common/hubConnection.h>
#include <common/statusMonitor.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/formatObject.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Basalt::Ref;
using ConnectionsTest::SimulatedHub;
using Dr::HubConnection;
using Dr::PropertyMonitor;
using PC = Orrery::Core::PropertyCollector;

using Names = TestSupport::CallbackRecord;
using TestSupport::Eventually;

class HubMonitorTest : public TestSupport::HubMonitorFixture {
protected:
   static constexpr const char* Name = "HubMonitorUnderTest";

   HubMonitorTest() : HubMonitorFixture(Name) {}

   static Ref<Orrery::MoRef> Vm(const char* id)
   {
      return Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.VirtualMachine", id));
   }
};

TEST_F(HubMonitorTest, AStatusMonitorKeepsItsConnectionAliveAndReportsChanges)
{
   {
      Ref<HubConnection> connection = LoggedIn();
      Dr::CreateHubStatusMonitor(connection.Get(), Name, monitor);
   } // the monitor's context holds the connection now
   EXPECT_GT(connections.front()->GetRefCount(), 1);
   Names names;
   monitor->RegisterCallback(Vm("vm-101"), std::vector<std::string>{"name"}, names.Functor(), false);
   ASSERT_TRUE(names.WaitForCount(1));
   hub.Hub().Rename("vm-101", "renamed-101");
   ASSERT_TRUE(names.WaitForCount(2));
   EXPECT_EQ(names.Lines().back(), "vm-101 name=\"renamed-101\"");
   hub.Hub().Delete("vm-101");
   ASSERT_TRUE(names.WaitForCount(3));
   EXPECT_EQ(names.Lines().back(), "deleted vm-101");
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(HubMonitorTest, AStatusMonitorMadeWithoutAConnectionGetsOneFromItsOwner)
{
   Dr::CreateHubStatusMonitor(Name, Relogin(), monitor);
   Names names;
   monitor->RegisterCallback(Vm("vm-102"), std::vector<std::string>{"name"}, names.Functor(), false);
   ASSERT_TRUE(names.WaitForCount(1));
   EXPECT_EQ(reconnectCalls, 1);
   EXPECT_TRUE(monitor->IsConnected());
}

// A drop of every connection while the poll waits: the adapter may carry the poll over to a new
// connection of the same session, or the monitor logs in again; either way a change made after
// the drop arrives once.
TEST_F(HubMonitorTest, AChangeAfterADroppedLinkArrivesOnce)
{
   Ref<HubConnection> connection = LoggedIn();
   Dr::CreateHubStatusMonitor(connection.Get(), Name, Relogin(), monitor);
   connection.Reset();
   Names names;
   monitor->RegisterCallback(Vm("vm-101"), std::vector<std::string>{"name"}, names.Functor(), false);
   ASSERT_TRUE(names.WaitForCount(1));
   ASSERT_TRUE(Eventually([&] { return hub.Hub().GetWaitingPollCount() >= 1; }));
   HoldLogins(); // a new login, if any, sees the change below as the current value
   hub.Hub().DropConnections();
   hub.Hub().Rename("vm-101", "after-drop");
   AllowLogins();
   ASSERT_TRUE(names.WaitForCount(2));
   hub.Hub().Rename("vm-101", "later");
   ASSERT_TRUE(names.WaitForCount(3));
   EXPECT_EQ(names.Lines(), (std::vector<std::string>{"vm-101 name=\"web-01\"", "vm-101 name=\"after-drop\"",
                                                       "vm-101 name=\"later\""}));
   EXPECT_LE(reconnectCalls, 1);
   EXPECT_TRUE(Eventually([&] { return monitor->IsConnected(); }));
}

// The owner's answer to a disconnect is a new login: the registrations move to the new session and
// a change made while the monitor was between links arrives once.
TEST_F(HubMonitorTest, AfterADisconnectTheRegistrationsMoveToANewSession)
{
   Ref<HubConnection> connection = LoggedIn();
   Dr::CreateHubStatusMonitor(connection.Get(), Name, Relogin(), monitor);
   connection.Reset();
   Names names;
   monitor->RegisterCallback(Vm("vm-101"), std::vector<std::string>{"name"}, names.Functor(), false);
   ASSERT_TRUE(names.WaitForCount(1));
   HoldLogins();
   monitor->ForceDisconnect();
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   hub.Hub().Rename("vm-101", "between-links");
   AllowLogins();
   ASSERT_TRUE(names.WaitForCount(2));
   ASSERT_TRUE(Eventually([&] { return monitor->IsConnected(); }));
   hub.Hub().Rename("vm-101", "after");
   ASSERT_TRUE(names.WaitForCount(3));
   EXPECT_EQ(names.Lines(), (std::vector<std::string>{"vm-101 name=\"web-01\"", "vm-101 name=\"between-links\"",
                                                       "vm-101 name=\"after\""}));
   EXPECT_EQ(reconnectCalls, 1);
}

// Two monitors share one connection's session: each polls its own chain, and the cancel that ends
// one monitor's poll (which ends every waiting poll of the session) leaves the other polling.
TEST_F(HubMonitorTest, TwoMonitorsOnOneConnectionPollSideBySide)
{
   Ref<HubConnection> connection = LoggedIn();
   Ref<PropertyMonitor> other;
   Dr::CreateHubStatusMonitor(connection.Get(), Name, Relogin(), monitor);
   Dr::CreateHubStatusMonitor(connection.Get(), Name, Relogin(), other);
   Names first;
   Names second;
   monitor->RegisterCallback(Vm("vm-101"), std::vector<std::string>{"name"}, first.Functor(), false);
   other->RegisterCallback(Vm("vm-102"), std::vector<std::string>{"name"}, second.Functor(), false);
   ASSERT_TRUE(first.WaitForCount(1));
   ASSERT_TRUE(second.WaitForCount(1));
   hub.Hub().Rename("vm-101", "first-renamed");
   hub.Hub().Rename("vm-102", "second-renamed");
   ASSERT_TRUE(first.WaitForCount(2));
   ASSERT_TRUE(second.WaitForCount(2));
   other->Stop(true);
   hub.Hub().Rename("vm-101", "first-again");
   ASSERT_TRUE(first.WaitForCount(3));
   EXPECT_EQ(first.Lines().back(), "vm-101 name=\"first-again\"");
   EXPECT_EQ(second.Lines().size(), 2u);
   EXPECT_EQ(reconnectCalls, 0);
   EXPECT_TRUE(monitor->IsConnected());
}

TEST_F(HubMonitorTest, AChangeMonitorWaitsForTheNextChangeOfOneProperty)
{
   Ref<HubConnection> connection = LoggedIn();
   Dr::CreateHubStatusMonitor(connection.Get(), Name, monitor);
   Dr::ChangeMonitor watcher(Vm("vm-104"), "name", monitor.Get(), log.Logger(), false);
   EXPECT_EQ(watcher.WaitForChangeOf<std::string>(-1), "app-01") << "the current value first";
   std::thread renamer([&] { hub.Hub().Rename("vm-104", "next-104"); });
   EXPECT_EQ(watcher.WaitForChangeOf<std::string>(-1), "next-104");
   renamer.join();
}

} // namespace
