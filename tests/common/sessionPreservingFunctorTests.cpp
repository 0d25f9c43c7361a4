/*
 * Tests Dr::PreserveSession, which wraps a functor so that it runs under the session that was
 * current when it was wrapped, and Dr::UniqueMoid, which makes prefixed identifiers. When the
 * calling thread's activation has a session, wrapping hands exactly one activation for that
 * session to the session manager registered under SessionManagerImpl::Name. The fixture registers
 * a RecordingSessionManager to capture that hand-over and clears the thread's activation
 * afterwards. Calls made on a fresh thread then see that session, and the thread's previous
 * activation is back once the call returns or throws.
 */
#include <common/sessionManagerImpl.h>
#include <common/sessionPreservingFunctor.h>
#include <common/uniqueMoid.h>

#include <basalt/application.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;

// Keeps each session and activation passed to AddActivation alive in Refs, so tests can compare
// them after the call. The mutex serializes calls that may come from several threads.
class RecordingSessionManager : public Dr::SessionManagerImpl {
public:
   void AddActivation(Orrery::Session* session, Orrery::Activation* activation) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      sessions.emplace_back(session);
      activations.emplace_back(activation);
   }

   std::mutex _mutex;
   std::vector<Ref<Orrery::Session>> sessions;
   std::vector<Ref<Orrery::Activation>> activations;
};

// Registers a session manager and makes an activation with a session current on this thread.
class SessionPreservingFunctorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // PreserveSession finds the manager by this name; without it, wrapping under a session dies
      // on the "sessionManager != 0" assertion, as the death test below shows.
      ASSERT_TRUE(Basalt::Service::GetApp()->RegisterObject(Dr::SessionManagerImpl::Name, _manager.Get()));
   }
   void TearDown() override
   {
      // EnterSession leaves an activation current on the test thread; clearing it keeps the next
      // test from starting inside this one's session.
      Orrery::SetCurrentActivation(nullptr);
      Basalt::Service::GetApp()->UnregisterObject(Dr::SessionManagerImpl::Name);
   }
   void EnterSession()
   {
      _session = new Orrery::Session("52A3B", "admin");
      Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(_session.Get())).Get());
   }

   Ref<RecordingSessionManager> _manager{new RecordingSessionManager};
   Ref<Orrery::Session> _session;
};

TEST_F(SessionPreservingFunctorTest, RunsUnderTheCallersSessionOnAnotherThread)
{
   EnterSession();
   // The lambda reports whatever session is current when it runs, so the result shows the
   // activation the wrapper installed rather than the caller's.
   auto functor = Dr::PreserveSession(Basalt::Functor<Orrery::Session*()>([] {
      Orrery::Activation* current = Orrery::GetCurrentActivation();
      return current != nullptr ? current->GetSession() : nullptr;
   }));
   // Wrapping alone, before any call, has already registered one activation tied to the caller's
   // session.
   ASSERT_EQ(1u, _manager->sessions.size());
   EXPECT_EQ(_session.Get(), _manager->sessions[0].Get());
   EXPECT_EQ(_session.Get(), _manager->activations[0]->GetSession());

   // A non-null start value makes the nullptr check fail if the thread never assigns it.
   Orrery::Activation* seenAfter = reinterpret_cast<Orrery::Activation*>(1);
   Orrery::Session* seen = nullptr;
   // A new thread starts with no activation. Getting the session inside the call and nullptr
   // afterwards shows the wrapper installs the saved activation and then puts back what was there.
   std::thread([&] {
      seen = functor();
      seenAfter = Orrery::GetCurrentActivation();
   }).join();
   EXPECT_EQ(_session.Get(), seen);
   EXPECT_EQ(nullptr, seenAfter);
}

TEST_F(SessionPreservingFunctorTest, RestoresThePreviousActivationWhenTheCallThrows)
{
   EnterSession();
   auto functor = Dr::PreserveSession(Basalt::Functor<void(int)>([](int) { throw std::runtime_error("x"); }));
   Ref<Orrery::Session> other(new Orrery::Session("other", "someone"));
   Ref<Orrery::Activation> previous(new Orrery::Activation(other.Get()));
   // The thread already runs under a different session's activation; it must be current again
   // after the wrapped call throws.
   std::thread([&] {
      Orrery::SetCurrentActivation(previous.Get());
      EXPECT_THROW(functor(1), std::runtime_error);
      EXPECT_EQ(previous.Get(), Orrery::GetCurrentActivation());
      Orrery::SetCurrentActivation(nullptr);
   }).join();
}

TEST_F(SessionPreservingFunctorTest, WithoutASessionNothingIsCaptured)
{
   // An activation without a session, and no activation at all, both leave nothing to preserve: no
   // activation reaches the manager, and the wrappers run with no current activation.
   Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(nullptr)).Get());
   auto withoutSession = Dr::PreserveSession(Basalt::Functor<Orrery::Activation*()>([] { return Orrery::GetCurrentActivation(); }));
   Orrery::SetCurrentActivation(nullptr);
   auto withoutActivation = Dr::PreserveSession(Basalt::Functor<Orrery::Activation*()>([] { return Orrery::GetCurrentActivation(); }));
   EXPECT_TRUE(_manager->sessions.empty());
   std::thread([&] {
      EXPECT_EQ(nullptr, withoutSession());
      EXPECT_EQ(nullptr, withoutActivation());
   }).join();
}

// No fixture here, so no session manager is registered. EXPECT_DEATH runs the wrapping in a child
// process, where it must stop on the assertion.
TEST(SessionPreservingFunctorDeathTest, SessionManagerMustBeRegistered)
{
   Ref<Orrery::Session> session(new Orrery::Session("s", "u"));
   Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(session.Get())).Get());
   EXPECT_DEATH(Dr::PreserveSession(Basalt::Functor<void()>([] {})), "sessionManager != 0");
   Orrery::SetCurrentActivation(nullptr);
}

TEST(UniqueMoidTest, ConsecutiveIdentifiersDifferInTheCounter)
{
   const std::string a = Dr::UniqueMoid("MTW-");
   const std::string b = Dr::UniqueMoid("MTW-");
   // rfind at position 0 returning 0 means a starts with the prefix; substr(4) then skips the four
   // prefix characters. For example, "MTW-41" followed by "MTW-42".
   ASSERT_EQ(0u, a.rfind("MTW-", 0));
   EXPECT_EQ(std::stoull(a.substr(4)) + 1, std::stoull(b.substr(4)));
}

// Four threads each make 2000 identifiers into their own vector, so the vectors need no lock. A
// set of 8000 entries proves that no two identifiers are equal.
TEST(UniqueMoidTest, ConcurrentCallersNeverShareAnIdentifier)
{
   constexpr int PerThread = 2000;
   std::vector<std::vector<std::string>> made(4);
   std::vector<std::thread> threads;
   for (auto& ids : made) {
      threads.emplace_back([&ids] {
         for (int i = 0; i < PerThread; ++i) {
            ids.push_back(Dr::UniqueMoid("x-"));
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   std::set<std::string> all;
   for (auto& ids : made) {
      all.insert(ids.begin(), ids.end());
   }
   EXPECT_EQ(made.size() * PerThread, all.size());
}

} // namespace
