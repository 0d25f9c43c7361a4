/*
 * Tests the application's single shared object and its registry of objects by name. Each test
 * registers objects under names of its own, checks lookup, refusal of a taken name and reference
 * holding, and unregisters every name it took so that the shared registry carries nothing into
 * later tests. Tracked instances count themselves in a test's atomic, so a test can see when the
 * registry releases an object.
 */
#include <basalt/application.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Basalt::Ref;
using Basalt::Service::GetApp;

namespace {

// Counts its live instances so tests can see when the registry lets go.
class Tracked : public Basalt::ObjectImpl {
public:
   explicit Tracked(std::atomic<int>& live) : _live(live) { ++_live; }
   ~Tracked() override { --_live; }

private:
   // The counter is the test's own local, so it must outlive every Tracked made with it, including
   // those the registry still holds.
   std::atomic<int>& _live;
};

TEST(AppTest, GetAppIsOneObject)
{
   ASSERT_NE(GetApp(), nullptr);
   EXPECT_EQ(GetApp(), GetApp());
   EXPECT_NE(GetApp()->GetLogManager(), nullptr);
}

TEST(AppTest, RegisterLookupAndUnregisterByName)
{
   auto* app = GetApp();
   std::atomic<int> live{0};
   Ref<Tracked> object(new Tracked(live));

   Ref<Basalt::Object> found;
   // Before registration the lookup fails and leaves found empty.
   EXPECT_FALSE(app->LookupObject("appTests.object", found));
   EXPECT_FALSE(found);

   ASSERT_TRUE(app->RegisterObject("appTests.object", object.Get()));
   EXPECT_TRUE(app->LookupObject("appTests.object", found));
   EXPECT_EQ(found.Get(), static_cast<Basalt::Object*>(object.Get()));

   EXPECT_TRUE(app->UnregisterObject("appTests.object"));
   EXPECT_FALSE(app->LookupObject("appTests.object", found));
   EXPECT_FALSE(found) << "a failed lookup clears the result";
   EXPECT_FALSE(app->UnregisterObject("appTests.object"));
}

TEST(AppTest, ATakenNameIsRefusedAndKeepsTheFirstObject)
{
   auto* app = GetApp();
   std::atomic<int> live{0};
   Ref<Tracked> first(new Tracked(live));
   Ref<Tracked> second(new Tracked(live));
   ASSERT_TRUE(app->RegisterObject("appTests.taken", first.Get()));
   // The second registration is refused; the lookup below shows the first object is still the one
   // registered.
   EXPECT_FALSE(app->RegisterObject("appTests.taken", second.Get()));
   Ref<Basalt::Object> found;
   ASSERT_TRUE(app->LookupObject("appTests.taken", found));
   EXPECT_EQ(found.Get(), static_cast<Basalt::Object*>(first.Get()));
   EXPECT_TRUE(app->UnregisterObject("appTests.taken"));
}

TEST(AppTest, TheRegistryHoldsAReferenceUntilUnregistered)
{
   auto* app = GetApp();
   std::atomic<int> live{0};
   // No Ref ever wraps this object, so only the registry can be keeping it alive: live is 1 here.
   ASSERT_TRUE(app->RegisterObject("appTests.owned", new Tracked(live)));
   EXPECT_EQ(live.load(), 1);
   {
      Ref<Basalt::Object> found;
      ASSERT_TRUE(app->LookupObject("appTests.owned", found));
      EXPECT_TRUE(app->UnregisterObject("appTests.owned"));
      EXPECT_EQ(live.load(), 1) << "the lookup result still holds it";
   }
   // Leaving the block destroys found, the last reference after unregistering, so the count drops
   // to 0.
   EXPECT_EQ(live.load(), 0);
}

TEST(AppTest, NamesAreIndependent)
{
   auto* app = GetApp();
   std::atomic<int> live{0};
   const std::vector<std::string> names{"appTests.a", "appTests.b", "appTests.c"};
   std::vector<Ref<Tracked>> objects;
   for (const auto& name : names) {
      objects.emplace_back(new Tracked(live));
      ASSERT_TRUE(app->RegisterObject(name, objects.back().Get()));
   }
   EXPECT_TRUE(app->UnregisterObject("appTests.b"));
   Ref<Basalt::Object> found;
   EXPECT_TRUE(app->LookupObject("appTests.a", found));
   EXPECT_EQ(found.Get(), static_cast<Basalt::Object*>(objects[0].Get()));
   EXPECT_FALSE(app->LookupObject("appTests.b", found));
   EXPECT_TRUE(app->LookupObject("appTests.c", found));
   EXPECT_EQ(found.Get(), static_cast<Basalt::Object*>(objects[2].Get()));
   EXPECT_TRUE(app->UnregisterObject("appTests.a"));
   EXPECT_TRUE(app->UnregisterObject("appTests.c"));
}

TEST(AppTest, ConcurrentRegistrationGrantsEachNameOnce)
{
   auto* app = GetApp();
   std::atomic<int> live{0};
   std::atomic<int> granted{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      // Four threads race over the same 200 names. Each name is granted once, so granted ends at
      // 200, not 800. The losing objects die with their Ref at the end of each iteration.
      threads.emplace_back([&] {
         for (int i = 0; i < 200; ++i) {
            Ref<Tracked> object(new Tracked(live));
            if (app->RegisterObject("appTests.race" + std::to_string(i), object.Get())) {
               ++granted;
            }
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(granted.load(), 200);
   for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(app->UnregisterObject("appTests.race" + std::to_string(i)));
   }
   // Once every name is unregistered, all 800 objects, winners and losers, have been destroyed.
   EXPECT_EQ(live.load(), 0);
}

} // namespace
