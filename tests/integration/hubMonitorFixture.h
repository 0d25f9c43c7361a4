#pragma once
// A test of monitors on connections to the simulated Hub over loopback TLS: logged-in connections,
// watched until their last holder lets go, and an owner's reconnect functor that logs in again,
// held back while the test makes its change of an outage.

#include "simulatedHub.h"

#include <support/logCapture.h>
#include <support/threadWaits.h>

#include <common/hubConnection.h>
#include <common/propertyMonitor.h>
#include <common/statusMonitor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace TestSupport {

class HubMonitorFixture : public ::testing::Test {
protected:
   // monitorName: the logger name of the monitor under test, whose lines monitorLog keeps.
   explicit HubMonitorFixture(const char* monitorName) : monitorLog(monitorName) {}

   ~HubMonitorFixture() override
   {
      AllowLogins();
      if (monitor) {
         monitor->Stop(true);
      }
      // Filter destroys finish in the background, holding their connection until then: the
      // connections go here, while the Hub still serves, not at the process's exit.
      EXPECT_TRUE(Eventually([&] {
         std::lock_guard<std::mutex> lock(connectionsMutex);
         return std::all_of(connections.begin(), connections.end(), [](const Basalt::Ref<Dr::HubConnection>& c) {
            return c->GetRefCount() == 1;
         });
      }));
      connections.clear();
   }

   Basalt::Ref<Dr::HubConnection> LoggedIn()
   {
      Basalt::Ref<Dr::HubConnection> connection;
      Dr::CreateHubConnection(hub.Factory().Get(), log.Logger(), connection);
      connection->LoginUser("alice", "wonderland");
      std::lock_guard<std::mutex> lock(connectionsMutex);
      connections.push_back(connection);
      return connection;
   }

   // Logs in again, as an owner does after a disconnect, and hands the monitor the new link; with
   // holdLogins set, only once the test lets it.
   Dr::PropertyMonitor::ReconnectFunctor Relogin()
   {
      return [this](Dr::PropertyMonitor* asking) {
         ++reconnectCalls;
         {
            std::unique_lock<std::mutex> lock(loginMutex);
            loginAllowed.wait(lock, [&] { return !holdLogins; });
         }
         Basalt::Ref<Dr::HubConnection> connection = LoggedIn();
         asking->Reconnect(connection->GetAdapter(), connection->GetPropertyCollector(),
                           Basalt::Ref<Dr::HubStatusMonitorCtx>(new Dr::HubStatusMonitorCtx(connection.Get())).Get());
      };
   }

   void HoldLogins()
   {
      std::lock_guard<std::mutex> lock(loginMutex);
      holdLogins = true;
   }

   void AllowLogins()
   {
      std::lock_guard<std::mutex> lock(loginMutex);
      holdLogins = false;
      loginAllowed.notify_all();
   }

   ConnectionsTest::ScratchConfiguration configuration;
   ConnectionsTest::SimulatedHub hub;
   TestSupport::LogCapture log;
   ConnectionsTest::NamedLogCapture monitorLog;
   std::atomic<int> reconnectCalls{0};
   std::mutex connectionsMutex;
   std::vector<Basalt::Ref<Dr::HubConnection>> connections; // every one logged in, watched at the end
   std::mutex loginMutex;
   std::condition_variable loginAllowed;
   bool holdLogins = false;
   Basalt::Ref<Dr::PropertyMonitor> monitor;
};

} // namespace TestSupport
