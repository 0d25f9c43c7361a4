// The SOAP server's session table: which cookie names which session, and when a session is forgotten.

#include <orrery/sessionTable.h>

#include <basalt/clock.h>

#include <gtest/gtest.h>

namespace {

using Orrery::Wire::SessionTable;

constexpr int64_t Minute = 60'000'000;

class SessionTableTest : public ::testing::Test {
protected:
   // A new session, used by one call that ended; its cookie.
   std::string Open(bool logIn = false)
   {
      SessionTable::Use use = _table.Acquire(std::string());
      if (logIn) {
         use.session->SetUserName("someone");
      }
      _table.Release(*use.session);
      return use.cookie;
   }

   // The session cookie names now, used by one call that ended; null when it names none.
   Basalt::Ref<Orrery::Session> Use(const std::string& cookie)
   {
      SessionTable::Use use = _table.Acquire(cookie);
      _table.Release(*use.session);
      return use.cookie.empty() ? use.session : nullptr;
   }

   Basalt::System::ScopedManualClock _clock;
   SessionTable _table{SessionTable::Limits{30 * Minute, 3}};
};

TEST_F(SessionTableTest, ACookieNamesItsSessionAndTheKeyIsNotTheCookie)
{
   const std::string cookie = Open();
   Basalt::Ref<Orrery::Session> session = _table.Find(cookie);
   ASSERT_TRUE(session);
   EXPECT_NE(session->GetKey(), cookie);
   EXPECT_EQ(Use(cookie), session);
   // An unknown cookie gets a new session with a cookie of its own.
   SessionTable::Use other = _table.Acquire("forged");
   EXPECT_NE(other.session, session);
   EXPECT_FALSE(other.cookie.empty());
   EXPECT_NE(other.cookie, "forged");
   EXPECT_FALSE(_table.Find("forged"));
   _table.Release(*other.session);
}

TEST_F(SessionTableTest, AnIdleSessionIsForgottenAfterTheIdleLimitCountedFromItsLastUse)
{
   const std::string cookie = Open(true);
   Basalt::Ref<Orrery::Session> session = _table.Find(cookie);
   _clock->Advance(20 * Minute);
   EXPECT_EQ(Use(cookie), session);
   _clock->Advance(29 * Minute);
   EXPECT_TRUE(_table.TakeForgotten().empty());
   EXPECT_EQ(Use(cookie), session);
   _clock->Advance(30 * Minute);
   const std::vector<Basalt::Ref<Orrery::Session>> forgotten = _table.TakeForgotten();
   ASSERT_EQ(forgotten.size(), 1u);
   EXPECT_EQ(forgotten[0], session);
   EXPECT_FALSE(_table.Find(cookie));
   EXPECT_EQ(_table.Count(), 0u);
   // Told once.
   EXPECT_TRUE(_table.TakeForgotten().empty());
}

TEST_F(SessionTableTest, ASessionInUseIsNeverForgotten)
{
   SessionTable::Use held = _table.Acquire(std::string());
   // A second call of the same session ends while the first still runs.
   _table.Release(*_table.Acquire(held.cookie).session);
   _clock->Advance(90 * Minute);
   EXPECT_TRUE(_table.TakeForgotten().empty());
   EXPECT_EQ(_table.Find(held.cookie), held.session);
   _table.Release(*held.session);
   _clock->Advance(29 * Minute);
   EXPECT_TRUE(_table.TakeForgotten().empty());
   _clock->Advance(Minute);
   EXPECT_EQ(_table.TakeForgotten().size(), 1u);
}

TEST_F(SessionTableTest, AnExpiredCookieGetsANewSession)
{
   const std::string cookie = Open(true);
   Basalt::Ref<Orrery::Session> session = _table.Find(cookie);
   _clock->Advance(30 * Minute);
   SessionTable::Use use = _table.Acquire(cookie);
   EXPECT_NE(use.session, session);
   EXPECT_FALSE(use.cookie.empty());
   EXPECT_FALSE(use.session->IsLoggedIn());
   _table.Release(*use.session);
   EXPECT_EQ(_table.TakeForgotten().size(), 1u);
}

TEST_F(SessionTableTest, ForRoomOnlyTheOldestIdleSessionsNobodyLoggedInToAreForgotten)
{
   const std::string loggedIn = Open(true);
   std::vector<std::string> anonymous;
   for (int i = 0; i < 3; ++i) {
      anonymous.push_back(Open());
      _clock->Advance(Minute);
   }
   // Used again: now the most recent.
   Use(anonymous[0]);
   Basalt::Ref<Orrery::Session> oldest = _table.Find(anonymous[1]);
   // Three idle sessions nobody logged in to fill the room: the next new one takes the oldest's place.
   SessionTable::Use busy = _table.Acquire(std::string());
   const std::vector<Basalt::Ref<Orrery::Session>> forgotten = _table.TakeForgotten();
   ASSERT_EQ(forgotten.size(), 1u);
   EXPECT_EQ(forgotten[0], oldest);
   EXPECT_FALSE(_table.Find(anonymous[1]));
   EXPECT_TRUE(_table.Find(anonymous[0]));
   EXPECT_TRUE(_table.Find(anonymous[2]));
   EXPECT_TRUE(_table.Find(loggedIn));
   EXPECT_EQ(_table.Count(), 4u);
   _table.Release(*busy.session);
}

TEST_F(SessionTableTest, ManyLoggedInSessionsAreKeptAndAllExpireTogether)
{
   std::vector<std::string> cookies;
   for (int i = 0; i < 10'000; ++i) {
      cookies.push_back(Open(true));
   }
   for (int i = 0; i < 100; ++i) {
      Use(std::string());
   }
   EXPECT_EQ(_table.Count(), 10'000u + 3u);
   EXPECT_TRUE(_table.Find(cookies.front()));
   EXPECT_EQ(_table.TakeForgotten().size(), 97u);
   _clock->Advance(30 * Minute);
   EXPECT_EQ(_table.TakeForgotten().size(), 10'003u);
   EXPECT_EQ(_table.Count(), 0u);
}

} // namespace
