// The session closer and the process's remote API adapter server.

#include <common/remoteApiAdapterServer.h>
#include <common/sessionCloser.h>

#include <basalt/exception.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

namespace {

// Counts Close calls and, when asked, throws an IOException from Close; Invoke and InvokeAsync do
// nothing.
class RecordingAdapter : public Orrery::StubAdapter, public Basalt::ObjectImpl {
public:
   explicit RecordingAdapter(bool failClose) : _failClose(failClose) {}

   Basalt::Ref<Orrery::Any> Invoke(Orrery::MoRef*, const Orrery::MethodInfo&, Orrery::Arguments) override
   {
      return nullptr;
   }
   void InvokeAsync(Orrery::MoRef*, const Orrery::MethodInfo&, Orrery::Arguments, Completion) override {}
   void Close() override
   {
      // Counted before the throw, so a failing close is still recorded.
      ++closes;
      if (_failClose) {
         throw Basalt::IOException("socket gone");
      }
   }

   int closes = 0;

private:
   const bool _failClose;
};

TEST(SessionCloserTest, DisconnectClosesTheSession)
{
   TestSupport::LogCapture log;
   Basalt::Ref<RecordingAdapter> session(new RecordingAdapter(false));
   Basalt::Ref<Dr::SessionCloser> closer(new Dr::SessionCloser(session.Get(), log.Logger()));
   // One close and no log lines are expected for a plain disconnect.
   closer->Disconnected(nullptr);
   EXPECT_EQ(session->closes, 1);
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST(SessionCloserTest, FailureToCloseIsLoggedAndIgnored)
{
   TestSupport::LogCapture log;
   Basalt::Ref<RecordingAdapter> session(new RecordingAdapter(true));
   Basalt::Ref<Dr::SessionCloser> closer(new Dr::SessionCloser(session.Get(), log.Logger()));
   // The exception from Close must not escape, and both lines are logged at level 4.
   EXPECT_NO_THROW(closer->Disconnected(nullptr));
   EXPECT_TRUE(log.Writer().Contains("Failed to close session: socket gone", 4));
   EXPECT_TRUE(log.Writer().Contains("Ignoring exception", 4));
}

TEST(SessionCloserDeathTest, NeedsASessionAndALogger)
{
   TestSupport::LogCapture log;
   Basalt::Ref<RecordingAdapter> session(new RecordingAdapter(false));
   // Each null argument trips the constructor's assertion, whose text the death test matches.
   EXPECT_DEATH(Dr::SessionCloser(nullptr, log.Logger()), "session != nullptr");
   EXPECT_DEATH(Dr::SessionCloser(session.Get(), nullptr), "logger != nullptr");
}

TEST(RemoteApiAdapterServerTest, SetClearAndSetAgain)
{
   Orrery::AdapterServer first;
   Orrery::AdapterServer second;
   // Starts out empty, which holds because every test clears the installed server before it ends.
   EXPECT_EQ(Drextapi::GetRemoteApiAdapterServer(), nullptr);
   Drextapi::SetRemoteApiAdapterServer(&first);
   EXPECT_EQ(Drextapi::GetRemoteApiAdapterServer(), &first);
   Drextapi::SetRemoteApiAdapterServer(nullptr);
   EXPECT_EQ(Drextapi::GetRemoteApiAdapterServer(), nullptr);
   Drextapi::SetRemoteApiAdapterServer(&second);
   EXPECT_EQ(Drextapi::GetRemoteApiAdapterServer(), &second);
   // Cleared so later tests find no server installed.
   Drextapi::SetRemoteApiAdapterServer(nullptr);
}

TEST(RemoteApiAdapterServerDeathTest, ReplacingAnInstalledServerIsAnError)
{
   Orrery::AdapterServer first;
   Orrery::AdapterServer second;
   // Installing over an installed server fails the assertion; clearing with null, or installing
   // when none is set, passes it. The death test runs in a child process, so this process's
   // setting is untouched.
   EXPECT_DEATH(
      {
         Drextapi::SetRemoteApiAdapterServer(&first);
         Drextapi::SetRemoteApiAdapterServer(&second);
      },
      "prev == 0 \\|\\| adapterServer == 0");
}

} // namespace
