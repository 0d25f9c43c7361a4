// The simulator's controls that monitors are tested against: waiting polls end with a stop or a
// drop, fault rules by method and session (in-process calls of the collector included), sessions
// ended by the Hub, a restart that keeps ports and certificate; and the client adapter's limit on
// ordinary calls, which the long poll is exempt from.

#include "wireClient.h"

#include <support/threadWaits.h>

#include <hubsim/controlConsole.h>

#include <cairn/faults.h>
#include <cairn/sessionManager.h>
#include <drtypes/serviceInstance.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/net.h>

#include <chrono>
#include <thread>

namespace HubSimTest {
namespace {

using TestSupport::Eventually;

using Basalt::Ref;
using PC = Orrery::Core::PropertyCollector;

// Every stub and raw call in this file addresses this one collector object, so each session's
// filters and polls below all land on the same collector.
Ref<Orrery::MoRef> CollectorRef()
{
   return MoRefOf("PropertyCollector", "propertyCollector");
}

// The filter watches one property of one host; the tests that change host-11's connection state
// with SetProperty rely on it to make a waiting poll answer.
Ref<PC::FilterSpec> HostStateSpec()
{
   return new PC::FilterSpec({new PC::PropertySpec("cairn.HostSystem", {"runtime.connectionState"})},
                             {new PC::ObjectSpec(MoRefOf("cairn.HostSystem", "host-11"))});
}

// Returns the new session's key. Later calls through the same adapter run in that session, as the
// fixtures rely on when they make collector calls right after.
std::string Login(Orrery::StubAdapter* adapter)
{
   return Cairn::SessionManager(adapter, MoRefOf("cairn.SessionManager", "SessionManager"))
      .Login("alice", "wonderland")
      ->GetKey();
}

// A logged-in client over the front port's tunnel with one filter and its first answer.
class ServerControlTest : public WireHubTest {
protected:
   // The collector is built on adapter.Get(), so adapter must stay declared before collector:
   // members are initialised in declaration order.
   ServerControlTest() : adapter(HubAdapter()), collector(adapter.Get(), CollectorRef().Get())
   {
      // Login comes first because collector calls without a session are refused with
      // NotAuthenticated, as AnInProcessCollectorCallWithoutLoginIsRefused shows.
      sessionKey = Login(adapter.Get());
      collector.CreateFilter(HostStateSpec().Get(), true);
      // A poll of "" answers at once with the filter's contents; the version it returns is the one
      // the tests poll on, so those polls wait for a change.
      version = collector.WaitForUpdates("")->GetVersion();
   }
   ~ServerControlTest() override { adapter->Close(); }

   // A poll of version on adapter that the Hub is known to be holding.
   std::future<Outcome> WaitingPoll(Orrery::StubAdapter* on)
   {
      // Counting before the call and waiting for the count to rise shows the Hub has taken the
      // poll, not just that it was sent. A stop or drop before that point would not test a held
      // poll.
      const size_t before = hub.GetWaitingPollCount();
      std::future<Outcome> poll = CallAsync(on, CollectorRef().Get(), PC::WaitForUpdatesMethod(), {Orrery::Box(version)});
      // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that
      // return void.
      EXPECT_TRUE(Eventually([&] { return hub.GetWaitingPollCount() > before; }));
      return poll;
   }

   static bool Ends(std::future<Outcome>& poll)
   {
      // The 20-second bound turns a poll that the Hub never ends into a failed check instead of a
      // hung test.
      return poll.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   }

   Ref<Orrery::StubAdapter> adapter;
   PC collector;
   // Key of alice's session from the constructor; tests look it up in GetSessions and end it by
   // this key.
   std::string sessionKey;
   // Version of the first answer: a poll on it is held until the watched property changes.
   std::string version;
};

TEST_F(ServerControlTest, StoppingTheHubEndsAWaitingPoll)
{
   std::future<Outcome> poll = WaitingPoll(adapter.Get());
   hub.Stop(); // returned: it did not wait for a change
   ASSERT_TRUE(Ends(poll));
   // The poll ends with an error, not an update set.
   EXPECT_TRUE(poll.get().error);
   // No Eventually here: the poll has already ended, and Stop leaves no held poll counted.
   EXPECT_EQ(hub.GetWaitingPollCount(), 0u);
}

TEST_F(ServerControlTest, ADropEndsAWaitingPollAndTheChainGoesOn)
{
   std::future<Outcome> poll = WaitingPoll(adapter.Get());
   hub.DropConnections();
   ASSERT_TRUE(Ends(poll));
   EXPECT_TRUE(poll.get().error);
   // Polled with Eventually because the client may see its connection end before the Hub's count
   // drops.
   EXPECT_TRUE(Eventually([&] { return hub.GetWaitingPollCount() == 0; })) << "no poll is left orphaned";

   // The session and its versions outlive the connection.
   hub.SetProperty("host-11", "runtime.connectionState", R"("notResponding")");
   // The version from before the drop is still accepted, and the change made after the drop comes
   // back in the answer.
   Ref<PC::UpdateSet> answer = collector.WaitForUpdates(version);
   EXPECT_FALSE(Orrery::Core::ItemsOf<PC::FilterUpdate>(answer->GetFilterSet()).empty());
}

TEST_F(ServerControlTest, AnEndedSessionLosesItsPollAndItsCalls)
{
   // GetSessions maps each session key to its user name.
   EXPECT_EQ(hub.GetSessions().at(sessionKey), "alice");
   std::future<Outcome> poll = WaitingPoll(adapter.Get());
   hub.EndSession(sessionKey);
   ASSERT_TRUE(Ends(poll));
   const Outcome outcome = poll.get();
   ASSERT_TRUE(outcome.error);
   // RequestCanceled is how a held poll ends when its session is ended, unlike the plain errors
   // from Stop or a drop.
   EXPECT_THROW(std::rethrow_exception(outcome.error), Orrery::Fault::RequestCanceled::Exception);
   EXPECT_EQ(hub.GetSessions().count(sessionKey), 0u);
   // The adapter still sends the old key, which now names no session, so the call is refused
   // before it reaches the collector.
   EXPECT_THROW(collector.WaitForUpdates(version), Cairn::Fault::NotAuthenticated::Exception);
   // Ending a session twice is refused with NotFound, not ignored.
   EXPECT_THROW(hub.EndSession(sessionKey), Basalt::NotFoundException);

   // Logged in again, the session starts afresh: its filters went with the old login.
   EXPECT_EQ(Login(adapter.Get()), sessionKey);
   // The key is the same, but the filter that made this version was lost with the old session, so
   // the version is now an invalid argument.
   EXPECT_THROW(collector.WaitForUpdates(version), Orrery::Fault::InvalidArgument::Exception);
}

TEST_F(ServerControlTest, ASessionLeftIdleEndsAsOnLogout)
{
   // From here until the end of the test, the Hub's time moves only when the clock is advanced.
   Basalt::System::ScopedManualClock clock;
   // Used on the manual clock's scale from here.
   collector.CreateFilter(HostStateSpec().Get(), true);
   // The clock counts microseconds, so 30 × 60,000,000 is thirty minutes with no call from alice's
   // session.
   clock->Advance(int64_t{30} * 60'000'000);
   Ref<Orrery::StubAdapter> other = HubAdapter();
   Login(other.Get());
   other->Close();
   // By the time a second client has logged in and closed, alice's session has been ended for
   // idleness.
   EXPECT_EQ(hub.GetSessions().count(sessionKey), 0u);
   // The old cookie names no session any more.
   EXPECT_THROW(collector.WaitForUpdates(version), Cairn::Fault::NotAuthenticated::Exception);
   // Unlike after EndSession above, this login gets a different key from the old one.
   EXPECT_NE(Login(adapter.Get()), sessionKey);
}

TEST_F(ServerControlTest, ARestartKeepsPortsAndCertificateAndEndsEverySession)
{
   // Read before the restart so the checks after it can compare.
   const int port = hub.GetPort();
   const int frontPort = hub.GetFrontPort();
   const std::string thumbprint = hub.GetThumbprint();
   std::future<Outcome> poll = WaitingPoll(adapter.Get());
   // The held poll is taken first, so the restart is also shown to end polls that are waiting.
   hub.Restart();
   ASSERT_TRUE(Ends(poll));
   EXPECT_TRUE(poll.get().error);
   EXPECT_EQ(hub.GetPort(), port);
   EXPECT_EQ(hub.GetFrontPort(), frontPort);
   EXPECT_EQ(hub.GetThumbprint(), thumbprint);
   // The restart drops every session, not only the ones that had a poll waiting.
   EXPECT_TRUE(hub.GetSessions().empty());

   // A client that knows the old thumbprint connects; the old cookie names no session any more.
   EXPECT_THROW(collector.WaitForUpdates(version), Cairn::Fault::NotAuthenticated::Exception);
   // The adapter's connection comes back, pinned to the same thumbprint; it only needs a new login
   // to work again.
   Login(adapter.Get());
   EXPECT_NO_THROW(collector.CreateFilter(HostStateSpec().Get(), true));
   EXPECT_NO_THROW(Dr::ServiceInstance(DrAdapter().Get(), MoRefOf("dr.ServiceInstance", "DrServiceInstance")).RetrieveContent())
      << "the DR tunnel is back";
}

// ---------------------------------------------------------------------------------------------
// Fault rules, in-process

class CallRuleTest : public HubTest {
protected:
   CallRuleTest()
   {
      // This adapter logs in as alice, and its session is the one the fixture's session member
      // names.
      local = Connect();
      Login(local.Get());
      // A second in-process adapter with its own session key, "session-other", so rules keyed by
      // session can tell the two clients apart.
      other = hub.CreateLocalAdapter(
         Ref<Orrery::Session>(new Orrery::Session("session-other", std::string(), static_cast<Basalt::Object*>(nullptr))).Get());
      Login(other.Get());
      // So that a "" poll of either session answers at once.
      for (Orrery::StubAdapter* on : {local.Get(), other.Get()}) {
         // Each session needs a filter of its own: filters belong to the session that made them.
         Collector(on).CreateFilter(HostStateSpec().Get(), false);
      }
   }
   // Builds a stub on demand; every stub on one adapter works in that adapter's session.
   PC Collector(Orrery::StubAdapter* on) { return PC(on, CollectorRef().Get()); }

   Ref<Orrery::StubAdapter> local;
   Ref<Orrery::StubAdapter> other;
};

TEST_F(CallRuleTest, ARuleForAMethodFailsOnlyItsCallsInProcessToo)
{
   // FailNextCalls takes a count, a fault type, a message and a method and session pair; the empty
   // session here matches every session.
   hub.FailNextCalls(1, "cairn.fault.HostLinkFault", "collector down", {"CreateFilter", ""});
   PC collector = Collector(local.Get());
   // RetrieveContents is another collector method, so the CreateFilter rule must leave it alone.
   EXPECT_NO_THROW(collector.RetrieveContents(Ref<Orrery::DataArray>([] {
                                                 auto* specs = new Orrery::DataArray(PC::FilterSpec::StaticType());
                                                 specs->Append(HostStateSpec().Get());
                                                 return specs;
                                              }()).Get()));
   try {
      collector.CreateFilter(HostStateSpec().Get(), false);
      FAIL() << "no fault";
   } catch (const Cairn::Fault::HostLinkFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "collector down");
   }
   // The rule's one failure is used up, so the next CreateFilter succeeds and gives a filter for
   // the Destroy checks.
   const Ref<Orrery::MoRef> filter = collector.CreateFilter(HostStateSpec().Get(), false);

   // With no fault type or message given, the call fails as SystemError, as the next check shows.
   hub.FailNextCalls(1, "", "", {"DestroyPropertyFilter", ""});
   PC::Filter stub(local.Get(), filter.Get());
   EXPECT_THROW(stub.Destroy(), Orrery::Fault::SystemError::Exception);
   // That rule also had a count of one, so the second Destroy goes through.
   EXPECT_NO_THROW(stub.Destroy());
}

TEST_F(CallRuleTest, ARuleForASessionLeavesOtherSessionsAlone)
{
   // Both rules match other's next poll; the checks below show which one is used first.
   hub.FailNextCalls(1, "cairn.fault.HostLinkFault", "", {"WaitForUpdates", "session-other"});
   hub.FailNextCalls(5, "", "", {"WaitForUpdates", ""});
   // The rule for the method and session goes first; then the one for the method.
   EXPECT_THROW(Collector(other.Get()).WaitForUpdates(""), Cairn::Fault::HostLinkFault::Exception);
   // The session rule's single failure is used up, so the method rule, with five failures left,
   // takes over.
   EXPECT_THROW(Collector(other.Get()).WaitForUpdates(""), Orrery::Fault::SystemError::Exception);
   // A count of zero removes the method rule's remaining failures, so local's poll below goes
   // through.
   hub.FailNextCalls(0, "", "", {"WaitForUpdates", ""});
   // An empty method matches any call made in session-other.
   hub.FailNextCalls(1, "", "", {"", "session-other"});
   EXPECT_NO_THROW(Collector(local.Get()).WaitForUpdates(""));
   EXPECT_THROW(Collector(other.Get()).WaitForUpdates(""), Orrery::Fault::SystemError::Exception);
   // The session rule had one failure, so this poll succeeds.
   EXPECT_NO_THROW(Collector(other.Get()).WaitForUpdates(""));
}

TEST_F(CallRuleTest, AnInProcessCollectorCallWithoutLoginIsRefused)
{
   auto stranger = Connect();
   // The adapter from Connect has not logged in, so the collector refuses it even in-process.
   EXPECT_THROW(Collector(stranger.Get()).WaitForUpdates(""), Cairn::Fault::NotAuthenticated::Exception);
}

TEST_F(CallRuleTest, TheConsoleListsAndEndsSessionsAndSetsRulesByMethod)
{
   HubSim::ControlConsole console(hub);
   const std::string key = session->GetKey(); // of local, the latest Connect
   ASSERT_EQ(key, "session-1");
   // One "key user" line per session, with both of alice's sessions listed.
   EXPECT_EQ(console.Execute("sessions"), "session-1 alice\nsession-other alice");
   // The "method@session" form limits the rule to this one session; the words after the count are
   // the fault type and its message.
   EXPECT_EQ(console.Execute("fail-call WaitForUpdates@" + key + " 1 cairn.fault.HostLinkFault gone"), "ok");
   // The rule is for local's session only, so other's poll still answers.
   EXPECT_NO_THROW(Collector(other.Get()).WaitForUpdates(""));
   try {
      Collector(local.Get()).WaitForUpdates("");
      FAIL() << "no fault";
   } catch (const Cairn::Fault::HostLinkFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "gone");
   }
   // delay-call takes three words, as the two-word form below is refused.
   EXPECT_EQ(console.Execute("delay-call CreateFilter 1 1"), "ok");
   // rfind(prefix, 0) == 0 checks that the reply starts with "error: ". An empty method before @
   // is refused.
   EXPECT_EQ(console.Execute("fail-call @" + key + " 1").rfind("error: ", 0), 0u);
   // An empty session after @ is refused too.
   EXPECT_EQ(console.Execute("fail-call CreateFilter@ 1").rfind("error: ", 0), 0u);
   EXPECT_EQ(console.Execute("delay-call CreateFilter 1").rfind("error: ", 0), 0u);

   // The console ends a session by its key, like Hub::EndSession.
   EXPECT_EQ(console.Execute("end-session " + key), "ok");
   EXPECT_EQ(console.Execute("sessions"), "session-other alice");
   EXPECT_THROW(Collector(local.Get()).WaitForUpdates(""), Cairn::Fault::NotAuthenticated::Exception);
   // Ending the same session again is refused with an error reply.
   EXPECT_EQ(console.Execute("end-session " + key).rfind("error: ", 0), 0u);
   EXPECT_EQ(console.Execute("restart").rfind("error: ", 0), 0u) << "the Hub is not started";
}

// ---------------------------------------------------------------------------------------------
// The client adapter's limit on ordinary calls

TEST_F(WireHubTest, AnOrdinaryCallIsCutAtItsLimitButALongPollIsNot)
{
   Ref<Basalt::Http::UserAgent> agent;
   // The agent is made by hand so that both adapters below can share it, and so its connections.
   Basalt::Http::CreateHttpUserAgent(TunnelSpec(hub, "/sdkTunnel", hub.GetThumbprint()).Get(), agent);
   Ref<Orrery::StubAdapter> patient;
   // std::nullopt sets no call limit, so this adapter waits as long as an answer takes.
   Orrery::CreateSoapStubAdapter(agent.Get(), "/sdkTunnel", Orrery::FindVersion("cairn25", "4.0"), nullptr, nullptr,
                                 std::nullopt, patient);
   Login(patient.Get());
   PC(patient.Get(), CollectorRef().Get()).CreateFilter(HostStateSpec().Get(), true);
   const std::string version = PC(patient.Get(), CollectorRef().Get()).WaitForUpdates("")->GetVersion();
   // The same connections and session, with a limit no answer can meet.
   Ref<Orrery::StubAdapter> hasty;
   // The same agent with a limit of 1, which no reply meets.
   Orrery::CreateSoapStubAdapter(agent.Get(), "/sdkTunnel", Orrery::FindVersion("cairn25", "4.0"), nullptr, nullptr,
                                 int64_t(1), hasty);

   // 60,000,000 µs holds the next RetrieveContents for sixty seconds, far past hasty's limit.
   hub.DelayNextCalls(1, 60'000'000, {"RetrieveContents", ""});
   Ref<Orrery::DataArray> specs(new Orrery::DataArray(PC::FilterSpec::StaticType()));
   specs->Append(HostStateSpec().Get());
   // The call is cut on the client side with a socket timeout; nothing failed on the Hub.
   EXPECT_THROW(PC(hasty.Get(), CollectorRef().Get()).RetrieveContents(specs.Get()), Basalt::Net::SocketTimeoutException);
   // Lets the held call finish so that it does not stay pending for the rest of the test.
   hub.ReleaseDelayedCalls();

   std::future<Outcome> poll = CallAsync(hasty.Get(), CollectorRef().Get(), PC::WaitForUpdatesMethod(), {Orrery::Box(version)});
   // Waits until the Hub is holding the poll; if the poll ended early instead, the wait stops too,
   // and the error check below reports it.
   ASSERT_TRUE(Eventually([&] {
      return hub.GetWaitingPollCount() > 0 || poll.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
   }));
   // The change makes the Hub answer the poll it is holding.
   hub.SetProperty("host-11", "runtime.connectionState", R"("disconnected")");
   const Outcome outcome = poll.get();
   EXPECT_FALSE(outcome.error) << "the long poll waited past the limit";
   EXPECT_TRUE(outcome.result);
   // Closes the connections shared by patient and hasty.
   agent->Close();
}

} // namespace
} // namespace HubSimTest
