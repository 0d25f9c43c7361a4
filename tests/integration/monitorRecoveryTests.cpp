// A status monitor whose Hub ends its session or restarts: the owner logs in again through the
// reconnect functor and the registrations go on, each change arriving once. The Hub serves its own
// endpoint and front port here, so that a restart keeps them.

#include "simulatedHub.h"

#include <support/threadWaits.h>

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
using Dr::HubConnection;
using Dr::PropertyMonitor;
using PC = Orrery::Core::PropertyCollector;

using TestSupport::Eventually;

// The names a callback was called with, shared with its functor.
class Names {
public:
   PropertyMonitor::StatusFunctor Functor()
   {
      return [state = _state](Orrery::MoRef*, Orrery::DataArray* changes, bool) {
         std::lock_guard<std::mutex> lock(state->mutex);
         for (auto* change : Orrery::Core::ItemsOf<PC::Change>(changes)) {
            state->names.push_back(Orrery::Unbox<std::string>(change->GetVal()));
         }
      };
   }
   std::vector<std::string> Get()
   {
      std::lock_guard<std::mutex> lock(_state->mutex);
      return _state->names;
   }
   bool WaitForCount(size_t count)
   {
      return Eventually([&] { return Get().size() >= count; });
   }

private:
   struct State {
      std::mutex mutex;
      std::vector<std::string> names;
   };
   const std::shared_ptr<State> _state = std::make_shared<State>();
};

class MonitorRecoveryTest : public ::testing::Test {
protected:
   MonitorRecoveryTest() : hub(Options()) { hub.Start(); }
   ~MonitorRecoveryTest() override
   {
      mayLogIn.Open();
      if (monitor) {
         monitor->Stop(true);
      }
      // Filter destroys finish in the background, holding their connection until then: the
      // connections go here, while the Hub still serves, not at the process's exit.
      EXPECT_TRUE(Eventually([&] {
         std::lock_guard<std::mutex> lock(connectionsMutex);
         return std::all_of(connections.begin(), connections.end(),
                            [](const Ref<HubConnection>& connection) { return connection->GetRefCount() == 1; });
      }));
      connections.clear();
      hub.Stop();
   }

   static HubSim::HubOptions Options()
   {
      HubSim::HubOptions options = ConnectionsTest::DefaultHubOptions();
      options.identity = ConnectionsTest::KeyStoreOf(ConnectionsTest::ServerIdentity());
      return options;
   }

   Ref<HubConnection> LoggedIn()
   {
      Ref<Dr::HubSoapStubAdapterFactory> factory(
         new Dr::HubSoapStubAdapterFactory("127.0.0.1", hub.GetFrontPort(), hub.GetThumbprint(), false));
      Ref<HubConnection> connection;
      Dr::CreateHubConnection(factory.Get(), log.Logger(), connection);
      connection->LoginUser("alice", "wonderland");
      std::lock_guard<std::mutex> lock(connectionsMutex);
      connections.push_back(connection);
      return connection;
   }

   // Logs in again after each disconnect, as an owner does, once the test opens the gate; a login
   // that fails (the Hub is not back yet) is tried again.
   PropertyMonitor::ReconnectFunctor Relogin()
   {
      return [this](PropertyMonitor* asking) {
         ++reconnectCalls;
         mayLogIn.Wait();
         for (;;) {
            try {
               Ref<HubConnection> connection = LoggedIn();
               asking->Reconnect(connection->GetAdapter(), connection->GetPropertyCollector(),
                                 Ref<Dr::HubStatusMonitorCtx>(new Dr::HubStatusMonitorCtx(connection.Get())).Get());
               return;
            } catch (const std::exception&) {
               std::this_thread::yield();
            }
         }
      };
   }

   // A monitor watching the name of vm-101, with its first report in.
   void Watch(Names& names)
   {
      Ref<HubConnection> connection = LoggedIn();
      Dr::CreateHubStatusMonitor(connection.Get(), "RecoveringMonitor", Relogin(), monitor);
      monitor->RegisterCallback(Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.VirtualMachine", "vm-101")),
                                std::vector<std::string>{"name"}, names.Functor(), false);
      ASSERT_TRUE(names.WaitForCount(1));
   }

   ConnectionsTest::ScratchConfiguration configuration;
   HubSim::Hub hub;
   TestSupport::LogCapture log;
   std::atomic<int> reconnectCalls{0};
   std::mutex connectionsMutex;
   std::vector<Ref<HubConnection>> connections; // every one logged in, watched at the end
   // Holds the owner's new login back until the test has made its change of the outage.
   TestSupport::Latch mayLogIn;
   Ref<PropertyMonitor> monitor;
};

TEST_F(MonitorRecoveryTest, ASessionEndedByTheHubIsReplacedByANewLogin)
{
   Names names;
   Watch(names);
   const auto sessions = hub.GetSessions();
   ASSERT_EQ(sessions.size(), 1u);
   hub.EndSession(sessions.begin()->first);
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   hub.Rename("vm-101", "after-logout");
   mayLogIn.Open();
   ASSERT_TRUE(names.WaitForCount(2));
   hub.Rename("vm-101", "later");
   ASSERT_TRUE(names.WaitForCount(3));
   EXPECT_EQ(names.Get(), (std::vector<std::string>{"web-01", "after-logout", "later"}));
   EXPECT_EQ(reconnectCalls, 1);
   EXPECT_TRUE(Eventually([&] { return monitor->IsConnected(); }));
}

TEST_F(MonitorRecoveryTest, AfterAHubRestartTheRegistrationsGoOnOnANewSession)
{
   Names names;
   Watch(names);
   hub.Restart();
   ASSERT_TRUE(Eventually([&] { return reconnectCalls == 1; }));
   hub.Rename("vm-101", "after-restart");
   mayLogIn.Open();
   ASSERT_TRUE(names.WaitForCount(2));
   hub.Rename("vm-101", "later");
   ASSERT_TRUE(names.WaitForCount(3));
   EXPECT_EQ(names.Get(), (std::vector<std::string>{"web-01", "after-restart", "later"}));
   EXPECT_EQ(reconnectCalls, 1);
   EXPECT_TRUE(Eventually([&] { return monitor->IsConnected(); }));
}

} // namespace
