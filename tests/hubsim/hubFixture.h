#pragma once
// A Hub on the default inventory with one user and one extension, called in-process.

#include <hubsim/hub.h>

#include <orrery/activation.h>

#include <gtest/gtest.h>

namespace HubSimTest {

inline HubSim::HubOptions DefaultOptions()
{
   HubSim::HubOptions options;
   options.fixtureFile = HUBSIM_FIXTURE;
   options.users = {{"alice", "wonderland"}, {"bob", "builder"}};
   options.extensions = {{"com.tandrel.hubDr", "CN=dr-east, O=Tandrel"}};
   return options;
}

inline Basalt::Ref<Orrery::MoRef> MoRefOf(const char* type, const char* id)
{
   return new Orrery::MoRef(type, id);
}

class HubTest : public ::testing::Test {
protected:
   HubTest() : hub(DefaultOptions()) {}

   // A new session (optionally with the client certificate subject its connection presented) and
   // an adapter that calls the Hub under it.
   Basalt::Ref<Orrery::StubAdapter> Connect(const std::string& subject = std::string())
   {
      session = new Orrery::Session("session-" + std::to_string(++_sessions), std::string());
      session->SetClientSubject(subject);
      return hub.CreateLocalAdapter(session.Get());
   }

   HubSim::Hub hub;
   Basalt::Ref<Orrery::Session> session;

private:
   int _sessions = 0;
};

} // namespace HubSimTest
