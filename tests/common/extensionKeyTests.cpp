/*
 * Tests the extension key. Dr::IsKeelKey accepts the base resource id alone, or the base followed
 * by "-" and a suffix of limited characters, up to 80 characters in all. A Dr::ExtensionKey takes
 * its key from the extension.key setting when built and falls back to the base. SetKey throws
 * InvalidArgumentException on a refused key and keeps the old one. The fixture installs a fresh
 * config for each test and removes it afterwards. The concurrency tests check that reads during
 * replacement and the first use of the process-wide key stay whole.
 */
#include <support/tempDir.h>

#include <common/config.h>
#include <common/extensionKey.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using TestSupport::TempDir;

// The base key as the tests expect it: 17 characters long.
const std::string base = "com.tandrel.hubDr";

// Installs a fresh, empty configuration over a file in a temporary directory for each test.
class ExtensionKeyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The config sits over a file in the test's own temporary directory, so settings do not
      // carry from one test to the next.
      const Ref<Basalt::Service::Config> config(new Basalt::Service::Config(_dir.File("config.xml")));
      Basalt::Service::GetApp()->SetConfig(config.Get());
   }
   void TearDown() override { Basalt::Service::GetApp()->SetConfig(nullptr); }

   TempDir _dir;
};

// The key-check tests use no fixture and need no config.
TEST(KeelKeyTest, BaseKeyIsTheBaseResourceId)
{
   EXPECT_EQ(base, Dr::GetBaseResourceId());
}

TEST(KeelKeyTest, AcceptsTheBaseKeyAloneOrWithASiteSuffix)
{
   // Accepted suffixes use letters, digits, '_', '.', '|' and inner '-'. Refused: an empty suffix,
   // a trailing '-', a space, "..", '/', a missing or '_' separator, a trailing newline, leading
   // text, a changed case, and the empty string.
   const std::pair<std::string, bool> cases[] = {
      {base, true},
      {base + "-site1", true},
      {base + "-site1_b.c", true},
      {base + "-a|b-c", true},
      {base + "-A1.b2_c3", true},
      // The base key's dots are pattern characters: they match anything.
      {"comXtandrel.hubDr", true},
      {base + "-", false},
      {base + "-site1-", false},
      {base + "-site 1", false},
      {base + "-site1..b", false},
      {base + "-site1/b", false},
      {base + "site1", false},
      {base + "_site1", false},
      {base + "-site1\n", false},
      {"x" + base, false},
      {"com.tandrel.hubdr", false},
      {"", false},
   };
   for (const auto& [key, accepted] : cases) {
      EXPECT_EQ(accepted, Dr::IsKeelKey(key)) << '"' << key << '"';
   }
}

TEST(KeelKeyTest, KeysLongerThanEightyCharactersAreRefused)
{
   // 17 base characters, plus '-', plus 62 'a' characters, makes exactly 80.
   const std::string longest = base + "-" + std::string(80 - base.size() - 1, 'a');
   ASSERT_EQ(80u, longest.size());
   EXPECT_TRUE(Dr::IsKeelKey(longest));
   EXPECT_FALSE(Dr::IsKeelKey(longest + "a"));
   // A 100,000-character suffix is refused as well, not just one character over the limit.
   EXPECT_FALSE(Dr::IsKeelKey(base + "-" + std::string(100000, 'a')));
}

TEST_F(ExtensionKeyTest, WithoutSettingTheKeyIsTheBaseKey)
{
   EXPECT_EQ(base, Ref<Dr::ExtensionKey>(new Dr::ExtensionKey)->GetKey());
}

TEST_F(ExtensionKeyTest, KeyComesFromTheSetting)
{
   // The setting is written before the key object is built, so its constructor picks it up.
   Dr::Config::SetString(base + "-site9", "extension.key");
   EXPECT_EQ(base + "-site9", Ref<Dr::ExtensionKey>(new Dr::ExtensionKey)->GetKey());
}

TEST_F(ExtensionKeyTest, RefusedKeysLeaveTheKeyInUse)
{
   Ref<Dr::ExtensionKey> key(new Dr::ExtensionKey);
   // Once a key is accepted, every refused key that follows leaves it unchanged.
   key->SetKey(base + "-site2");
   EXPECT_EQ(base + "-site2", key->GetKey());
   for (const std::string& refused : {base + "-", base + "-site 1", std::string("other"), std::string()}) {
      try {
         key->SetKey(refused);
         ADD_FAILURE() << "accepted \"" << refused << '"';
      } catch (const Basalt::InvalidArgumentException& e) {
         EXPECT_STREQ("Bad extension key format.", e.what());
      }
      EXPECT_EQ(base + "-site2", key->GetKey());
   }
}

TEST_F(ExtensionKeyTest, ReadersAlwaysSeeAWholeKeyWhileItIsReplaced)
{
   Ref<Dr::ExtensionKey> key(new Dr::ExtensionKey);
   // The two keys differ in length, so a torn read would give a string that matches neither.
   const std::string keys[] = {base + "-first", base + "-second-site.with_a_longer.suffix"};
   constexpr int threadCount = 4;
   // The latch releases all four threads together, so reads overlap the writes.
   std::latch start(threadCount);
   std::vector<int> torn(threadCount, 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
         start.arrive_and_wait();
         for (int round = 0; round < 200; ++round) {
            // Thread 0 only writes, alternating the keys. The others read, and the base still
            // counts as whole because a read may come before the first SetKey.
            if (t == 0) {
               key->SetKey(keys[round % 2]);
               continue;
            }
            const std::string seen = key->GetKey();
            // Each reader adds to its own slot, so the counters are never shared between threads.
            torn[t] += seen != base && seen != keys[0] && seen != keys[1];
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(std::vector<int>(threadCount, 0), torn);
}

// The only test that uses the process-wide key, so that it finds the key not yet made.
TEST_F(ExtensionKeyTest, ProcessWideKeyIsMadeOnceUnderConcurrentFirstUse)
{
   // The setting is in place before first use, so the process-wide key is built from it.
   Dr::Config::SetString(base + "-site7", "extension.key");
   constexpr int threadCount = 8;
   std::latch start(threadCount);
   std::vector<Dr::ExtensionKey*> instances(threadCount);
   std::vector<std::string> keys(threadCount);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
         start.arrive_and_wait();
         // Eight threads make their first call at the same moment. All must see site7 and get a
         // single instance.
         keys[t] = Dr::GetExtensionKey();
         instances[t] = Dr::ExtensionKey::GetInstance();
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(std::vector<std::string>(threadCount, base + "-site7"), keys);
   EXPECT_EQ(1u, std::set<Dr::ExtensionKey*>(instances.begin(), instances.end()).size());

   // A refused key throws on the process-wide key too, and the key stays as it was.
   EXPECT_THROW(Dr::SetExtensionKey(base + "-site7-"), Basalt::InvalidArgumentException);
   EXPECT_EQ(base + "-site7", Dr::GetExtensionKey());
   Dr::SetExtensionKey(base + "-site8");
   EXPECT_EQ(base + "-site8", Dr::GetExtensionKey());
   // A repeated run of the suite finds the key it configured.
   Dr::SetExtensionKey(base + "-site7");
}

} // namespace
