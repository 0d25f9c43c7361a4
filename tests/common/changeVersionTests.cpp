/*
 * Checks ChangeVersion, whose current version string is its id followed by its seed in decimal,
 * through construction, Update, Reset and comparison. Update adds one to the seed and makes every
 * earlier string stale. After int32 max, the seed wraps to int32 min. A stale string fails
 * IsCurrentVersion and makes ThrowIfNotCurrentVersion throw a ConcurrentAccess fault. The
 * constructor without a seed draws one that is never negative here and does not consume values
 * from rand().
 */
#include <common/changeVersion.h>

#include <cairn/faults.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

using Dr::ChangeVersion;

TEST(ChangeVersionTest, CurrentIsTheIdFollowedByTheSeed)
{
   // A negative seed keeps its minus sign, so id Plan-1 with seed -5 reads Plan-1-5. An empty id
   // leaves only the seed, as in "0".
   const struct {
      int32_t seed;
      const char* id;
      const char* expected;
   } cases[] = {
      {7, "Plan-1", "Plan-17"},
      {-5, "Plan-1", "Plan-1-5"},
      {0, "", "0"},
      {std::numeric_limits<int32_t>::min(), "v", "v-2147483648"},
   };
   for (const auto& c : cases) {
      ChangeVersion version(c.seed, c.id);
      EXPECT_EQ(c.expected, version.Current());
      EXPECT_EQ(c.id, version.Id());
      EXPECT_EQ(c.seed, version.Seed());
   }
}

TEST(ChangeVersionTest, UpdateMakesEarlierVersionsStale)
{
   ChangeVersion version(7, "Plan-1");
   const std::string before = version.Current();
   version.Update();
   EXPECT_EQ(8, version.Seed());
   EXPECT_EQ("Plan-18", version.Current());
   // The string taken before Update, Plan-17, is stale once the seed is 8.
   EXPECT_FALSE(version.IsCurrentVersion(before));
   EXPECT_TRUE(version.IsCurrentVersion("Plan-18"));
   EXPECT_NO_THROW(version.ThrowIfNotCurrentVersion("Plan-18"));
   try {
      version.ThrowIfNotCurrentVersion(before);
      ADD_FAILURE() << "a stale version was accepted";
   } catch (const Cairn::Fault::ConcurrentAccess::Exception& e) {
      EXPECT_EQ("cairn.fault.ConcurrentAccess", e.GetFault()->GetType().GetName());
   }
}

TEST(ChangeVersionTest, OnlyTheWholeCurrentVersionIsCurrent)
{
   const ChangeVersion version(7, "Plan-1");
   // Comparison is on the whole string, so Plan-170 fails despite sharing the prefix Plan-17. Case
   // and surrounding spaces also count, and the bare id is not current.
   for (const char* other : {"Plan-1", "Plan-17 ", " Plan-17", "plan-17", "Plan-170", ""}) {
      EXPECT_FALSE(version.IsCurrentVersion(other)) << other;
      // The exception thrown for a stale version is catchable as HubFault::Exception as well as
      // ConcurrentAccess::Exception.
      EXPECT_THROW(version.ThrowIfNotCurrentVersion(other), Cairn::Fault::HubFault::Exception) << other;
   }
}

TEST(ChangeVersionTest, ResetReplacesIdAndSeed)
{
   ChangeVersion version(7, "Plan-1");
   version.Update();
   version.Reset(-3, "Group-2");
   EXPECT_EQ("Group-2", version.Id());
   EXPECT_EQ(-3, version.Seed());
   EXPECT_EQ("Group-2-3", version.Current());
}

TEST(ChangeVersionTest, UpdateWrapsFromTheLargestSeedToTheSmallest)
{
   ChangeVersion version(std::numeric_limits<int32_t>::max(), "v");
   EXPECT_EQ("v2147483647", version.Current());
   version.Update();
   // 2147483647 + 1 wraps to -2147483648, and the string then carries the minus sign.
   EXPECT_EQ(std::numeric_limits<int32_t>::min(), version.Seed());
   EXPECT_EQ("v-2147483648", version.Current());
}

// A fresh process's rand() hands out the same sequence every time: seeds drawn from it would
// repeat across restarts, and anyone calling srand() would steer them.
TEST(ChangeVersionTest, SeedsWithoutArgumentAreRandomAndIndependentOfRand)
{
   std::srand(1); // the state every process starts with
   const int firstOfAFreshProcess = std::rand();
   std::srand(1);
   const ChangeVersion one("Plan-1");
   // If constructing one had drawn from rand(), the sequence would have moved on and this draw
   // would differ from firstOfAFreshProcess.
   EXPECT_EQ(firstOfAFreshProcess, std::rand()) << "the version drew from rand()";
   std::srand(1);
   const ChangeVersion two("Plan-1");
   // Both versions are made right after srand(1), so equal strings would mean the seed followed
   // rand()'s restarted sequence.
   EXPECT_NE(one.Current(), two.Current());
   for (const ChangeVersion* version : {&one, &two}) {
      EXPECT_GE(version->Seed(), 0);
      EXPECT_EQ("Plan-1" + std::to_string(version->Seed()), version->Current());
   }
}

} // namespace
