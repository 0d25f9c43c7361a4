/*
 * Tests Dr::CallOnDestruction, a guard that runs its callback when it is destroyed unless it was
 * disarmed, and Dr::Disarm, which disarms several guards in one call. Each test counts callback
 * runs through a captured counter. It then checks the messages the guard writes to its logger on
 * firing, on disarming and when the callback throws.
 */
#include <support/logCapture.h>

#include <common/callOnDestruction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using TestSupport::LogCapture;
using ::testing::ElementsAre;

TEST(CallOnDestructionTest, CallsOnceWhenTheScopeIsLeftNormally)
{
   LogCapture log;
   int calls = 0;
   {
      // The guard only holds the callback until the block ends, and nothing runs at construction.
      Dr::CallOnDestruction guard([&] { ++calls; }, log.Logger());
      EXPECT_EQ(0, calls);
   }
   EXPECT_EQ(1, calls);
   EXPECT_TRUE(log.Writer().Contains("Firing CallOnDestruction callback", 7));
}

TEST(CallOnDestructionTest, CallsOnceWhenAnExceptionLeavesTheScope)
{
   LogCapture log;
   int calls = 0;
   // The guard is destroyed while the exception unwinds the block, so the callback still runs
   // exactly once.
   EXPECT_THROW(
      {
         Dr::CallOnDestruction guard([&] { ++calls; }, log.Logger());
         throw std::runtime_error("leaving");
      },
      std::runtime_error);
   EXPECT_EQ(1, calls);
}

TEST(CallOnDestructionTest, DisarmedGuardCallsNothing)
{
   LogCapture log;
   int calls = 0;
   {
      Dr::CallOnDestruction guard([&] { ++calls; }, log.Logger());
      guard.Disarm();
      // A second Disarm is allowed and logs again, which gives the count of two below.
      guard.Disarm();
   }
   EXPECT_EQ(0, calls);
   EXPECT_EQ(2u, log.Writer().Count("CallOnDestruction object disarmed", 7));
   EXPECT_FALSE(log.Writer().Contains("Firing CallOnDestruction callback"));
}

TEST(CallOnDestructionTest, ThrowingCallbackIsLoggedAndTheLeavingExceptionGoesOn)
{
   LogCapture log;
   try {
      // The callback throws while the logic_error is already leaving the scope, so the guard logs
      // its own exception and swallows it, and only the original reaches the catch.
      Dr::CallOnDestruction guard([] { throw std::runtime_error("undo failed"); }, log.Logger());
      throw std::logic_error("original");
   } catch (const std::logic_error& e) {
      EXPECT_STREQ("original", e.what());
   }
   EXPECT_TRUE(log.Writer().Contains("Unexpected exception from CallOnDestruction callback: undo failed", 4));
   EXPECT_TRUE(log.Writer().Contains("Ignoring exception", 4));
}

TEST(CallOnDestructionTest, DisarmManyDisarmsEachInArgumentOrder)
{
   LogCapture log;
   // A separate child logger per guard shows which guard wrote each line, which proves Disarm
   // handles its arguments left to right.
   Basalt::Ref<Basalt::Service::Logger> a, b, c;
   log.Logger()->CreateChild("a", a);
   log.Logger()->CreateChild("b", b);
   log.Logger()->CreateChild("c", c);
   int calls = 0;
   {
      Dr::CallOnDestruction ga([&] { ++calls; }, a.Get());
      Dr::CallOnDestruction gb([&] { ++calls; }, b.Get());
      Dr::CallOnDestruction gc([&] { ++calls; }, c.Get());
      Dr::Disarm(ga, gb, gc);
   }
   EXPECT_EQ(0, calls);
   std::vector<std::string> loggers;
   // Every captured line must be the disarm message, so none of the three guards fired.
   for (const auto& line : log.Writer().Lines()) {
      EXPECT_EQ("CallOnDestruction object disarmed", line.message);
      loggers.push_back(line.logger);
   }
   EXPECT_THAT(loggers, ElementsAre("a", "b", "c"));
}

TEST(CallOnDestructionTest, DisarmTakesUpToFiveGuards)
{
   LogCapture log;
   int calls = 0;
   {
      auto fn = [&] { ++calls; };
      // Six guards share one counter, and Disarm is called once with one guard and once with four.
      // Only g6 fires, giving one call and five disarm messages.
      Dr::CallOnDestruction g1(fn, log.Logger()), g2(fn, log.Logger()), g3(fn, log.Logger()), g4(fn, log.Logger()),
         g5(fn, log.Logger()), g6(fn, log.Logger());
      Dr::Disarm(g1);
      Dr::Disarm(g2, g3, g4, g5);
   }
   EXPECT_EQ(1, calls);
   EXPECT_EQ(5u, log.Writer().Count("CallOnDestruction object disarmed"));
}

} // namespace
