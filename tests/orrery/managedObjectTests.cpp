/*
 * Tests the served-object base and the adapter server through Gadget, a test type that reads its
 * own top-level properties in _ReadProperty and records each assignment through _RecordAssign or
 * _RecordAssigns. The property tests check how GetProperty walks dotted paths, how the change
 * version counts assignments, and how GetChangesSince lists the paths changed after a given
 * version. The server tests register Gadgets by id, look them up and unregister them. They check
 * that taken ids are refused, how references are held, how membership versions are remembered for
 * a bounded time, and what each server's change signal sees. Several tests make the same calls
 * from many threads and count the outcomes.
 */
#include <orrery/adapterServer.h>
#include <orrery/localizableMessage.h>
#include <orrery/managedObject.h>

#include <basalt/exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using Basalt::Ref;
using Orrery::Any;
using Orrery::Type;

namespace {

// The function-local static defines the type on the first call and returns the same reference
// after that. C++ makes that initialisation happen once even when first calls race.
const Type& GadgetType()
{
   static const Type& type = Orrery::Type::DefineManaged("managedObjectTests.Gadget", nullptr);
   return type;
}

// A served object with two properties: "label" (a string) and "message" (a data object).
class Gadget : public Orrery::ManagedObjectImpl, public Basalt::ObjectImpl {
public:
   // When live is given, it counts the Gadgets that are alive: the constructor adds one and the
   // destructor takes one away. The server tests use it to see when the last reference has
   // released an object. The message starts as a new LocalizableMessage, so the "message" property
   // and the paths below it have an object to read.
   explicit Gadget(std::string moId, std::atomic<int>* live = nullptr)
      : ManagedObjectImpl(std::move(moId)), _live(live), _message(new Orrery::LocalizableMessage)
   {
      if (_live != nullptr) {
         ++*_live;
      }
   }
   ~Gadget() override
   {
      if (_live != nullptr) {
         --*_live;
      }
   }

   const Type& GetType() const override { return GadgetType(); }

   // Changes the field first and records the assignment second; the tests expect each setter call
   // to move the change version by one.
   void SetLabel(std::string label)
   {
      _label = std::move(label);
      _RecordAssign("label");
   }
   // Records the dotted path "message.key" rather than "message", so a change reader sees which
   // field of the data object was assigned.
   void SetMessageKey(std::string key)
   {
      _message->SetKey(std::move(key));
      _RecordAssign("message.key");
   }
   // Touch records a path without changing any field, which lets the version tests use arbitrary
   // paths. TouchTogether records its whole list as one assignment.
   void Touch(const std::string& path) { _RecordAssign(path); }
   void TouchTogether(const std::vector<std::string>& paths) { _RecordAssigns(paths); }

protected:
   // Answers only top-level names; GetProperty walks the rest of a dotted path from the object
   // returned here. "nothing" returns true with a reset value: a property that exists but is null,
   // so paths through it can be tested. Any other name returns false.
   bool _ReadProperty(const std::string& name, Ref<Any>& value) override
   {
      if (name == "label") {
         value = Orrery::Box(_label);
         return true;
      }
      if (name == "message") {
         value = _message.Get();
         return true;
      }
      if (name == "nothing") {
         value.Reset();
         return true;
      }
      return false;
   }

private:
   // Not owned: the counter must outlive the Gadget, because the destructor decrements it.
   std::atomic<int>* _live;
   std::string _label = "fresh";
   Ref<Orrery::LocalizableMessage> _message;
};

// ---------------------------------------------------------------------------------------------
// References and properties

TEST(PropertyProviderTest, GetRefNamesTheMostDerivedTypeAndTheId)
{
   Ref<Gadget> gadget(new Gadget("gadget-1"));
   EXPECT_EQ(gadget->GetMoId(), "gadget-1");
   Orrery::MoRef* ref = gadget->_GetRef();
   ASSERT_NE(ref, nullptr);
   EXPECT_EQ(ref->GetMoType(), "managedObjectTests.Gadget");
   EXPECT_EQ(ref->GetId(), "gadget-1");
   EXPECT_EQ(gadget->_GetRef(), ref) << "made once and kept";
}

// Every served object's reference is made at its first call, which often comes from several
// threads at once: they must all get the one the object keeps (the others' copies are freed; the
// leak check of the sanitized build sees any that is not).
TEST(PropertyProviderTest, FirstCallsFromManyThreadsAllGetTheOneKeptReference)
{
   // Each round makes a fresh Gadget, so every round races on a real first call. The busy-wait on
   // go keeps every thread from calling until all of them have started.
   constexpr int Threads = 8;
   for (int round = 0; round < 50; ++round) {
      Ref<Gadget> gadget(new Gadget("gadget-race"));
      std::atomic<bool> go{false};
      std::vector<Orrery::MoRef*> seen(Threads);
      std::vector<std::thread> threads;
      for (int t = 0; t < Threads; ++t) {
         threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            seen[t] = gadget->_GetRef();
         });
      }
      go = true;
      for (auto& t : threads) {
         t.join();
      }
      ASSERT_NE(seen[0], nullptr);
      // Every thread must have seen thread 0's pointer, so the count must equal Threads, which is
      // 8.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), Threads) << "round " << round;
      EXPECT_EQ(gadget->_GetRef(), seen[0]);
      EXPECT_EQ(seen[0]->GetId(), "gadget-race");
   }
}

TEST(PropertyProviderTest, GetPropertyWalksDottedPaths)
{
   Ref<Gadget> gadget(new Gadget("gadget-2"));
   gadget->SetLabel("shiny");
   gadget->SetMessageKey("dr.key");

   Ref<Any> value;
   ASSERT_TRUE(gadget->GetProperty("label", value));
   EXPECT_EQ(Orrery::Unbox<std::string>(value.Get()), "shiny");

   ASSERT_TRUE(gadget->GetProperty("message", value));
   EXPECT_NE(dynamic_cast<Orrery::LocalizableMessage*>(value.Get()), nullptr);

   // The walk reads "message" through _ReadProperty and then the key field of the
   // LocalizableMessage it returns.
   ASSERT_TRUE(gadget->GetProperty("message.key", value));
   EXPECT_EQ(Orrery::Unbox<std::string>(value.Get()), "dr.key");

   // The LocalizableMessage's own message field was never set: the walk still succeeds and yields
   // a null value.
   ASSERT_TRUE(gadget->GetProperty("message.message", value)) << "an unset field is still a property";
   EXPECT_EQ(value.Get(), nullptr);
}

TEST(PropertyProviderTest, PathsThatNameNothingAreRefusedAndClearTheValue)
{
   Ref<Gadget> gadget(new Gadget("gadget-3"));
   // Each path fails at a different step: an unknown name, an empty path, a step below a string,
   // an unknown field, empty segments at the end, in the middle or at the start, a step past a
   // leaf, and a step through the null "nothing" property.
   for (const char* path : {"unknown", "", "label.length", "message.missing", "message.", "message..key",
                            "message.key.more", "nothing.key", ".message"}) {
      Ref<Any> value = Orrery::Box("stale");
      EXPECT_FALSE(gadget->GetProperty(path, value)) << path;
   }
   // Checks on its own that a failed walk resets the stale boxed value, rather than keeping it or
   // leaving the object reached part-way.
   Ref<Any> value = Orrery::Box("stale");
   EXPECT_FALSE(gadget->GetProperty("message.missing", value));
   EXPECT_FALSE(value) << "a failed walk leaves no half-way value behind";
}

// ---------------------------------------------------------------------------------------------
// Change versions

TEST(PropertyProviderTest, EveryAssignmentMovesTheVersionOn)
{
   Ref<Gadget> gadget(new Gadget("gadget-4"));
   // A new object starts at 0 and each setter adds exactly one, giving 1 after one call and 3
   // after three.
   EXPECT_EQ(gadget->GetChangeVersion(), 0u);
   gadget->SetLabel("a");
   EXPECT_EQ(gadget->GetChangeVersion(), 1u);
   gadget->SetLabel("b");
   gadget->SetMessageKey("k");
   EXPECT_EQ(gadget->GetChangeVersion(), 3u);
}

TEST(PropertyProviderTest, ChangesSinceListEachPathOnceInTheOrderOfItsLatestAssignment)
{
   Ref<Gadget> gadget(new Gadget("gadget-5"));
   // Versions: a=1, b=2, c=3, a=4, d=5, b=6
   for (const char* path : {"a", "b", "c", "a", "d", "b"}) {
      gadget->Touch(path);
   }
   struct Case {
      uint64_t since;
      std::vector<std::string> paths;
   };
   // A path is listed when its latest version is greater than since. For since=3, c (3) is dropped
   // and a (4), d (5), b (6) stay. For since 0 to 2 the list is the same, because the earlier
   // versions of a and b were replaced by later ones.
   const Case cases[] = {
      {0, {"c", "a", "d", "b"}},
      {1, {"c", "a", "d", "b"}},
      {2, {"c", "a", "d", "b"}},
      {3, {"a", "d", "b"}},
      {4, {"d", "b"}},
      {5, {"b"}},
      {6, {}},
      {100, {}},
   };
   for (const Case& c : cases) {
      // The leftover entry shows that GetChangesSince replaces the list rather than appending to
      // it. The call returns the current version, 6, for every since, including 100.
      std::vector<std::string> paths{"left over"};
      EXPECT_EQ(gadget->GetChangesSince(c.since, paths), 6u);
      EXPECT_EQ(paths, c.paths) << "since " << c.since;
   }
}

// A reader never sees part of an assignment that changed several paths: a task's state without its
// error, say.
TEST(PropertyProviderTest, PathsChangedTogetherShareOneVersion)
{
   Ref<Gadget> gadget(new Gadget("gadget-together"));
   gadget->Touch("info.progress");
   gadget->TouchTogether({"info.state", "info.error"});
   std::vector<std::string> paths;
   // Both paths take version 2 together, so since=1 lists both and the returned version is 2, not
   // 3.
   EXPECT_EQ(gadget->GetChangesSince(1, paths), 2u) << "one version for the whole assignment";
   EXPECT_EQ(paths, (std::vector<std::string>{"info.state", "info.error"}));
   // An empty list records nothing, so the version stays at 2.
   gadget->TouchTogether({});
   EXPECT_EQ(gadget->GetChangeVersion(), 2u) << "nothing changed, no new version";
}

// More distinct paths than an object usually has: every one is still tracked, wherever it is kept.
TEST(PropertyProviderTest, ManyDistinctPathsAreAllTracked)
{
   // The first loop gives each path its creation number as its version. Four paths are then
   // touched again out of order. The full list is therefore the untouched paths in creation order,
   // followed by the retouched paths in their new order.
   Ref<Gadget> gadget(new Gadget("gadget-many"));
   constexpr int Paths = 20;
   for (int i = 0; i < Paths; ++i) {
      gadget->Touch("p" + std::to_string(i)); // p0 = 1, ..., p19 = 20
   }
   for (const char* path : {"p15", "p2", "p19", "p8"}) {
      gadget->Touch(path); // 21, 22, 23, 24
   }
   std::vector<std::string> paths;
   EXPECT_EQ(gadget->GetChangesSince(0, paths), static_cast<uint64_t>(Paths + 4));
   std::vector<std::string> expected;
   for (int i = 0; i < Paths; ++i) {
      if (i != 15 && i != 2 && i != 19 && i != 8) {
         expected.push_back("p" + std::to_string(i));
      }
   }
   for (const char* path : {"p15", "p2", "p19", "p8"}) {
      expected.push_back(path);
   }
   EXPECT_EQ(paths, expected);

   // Since 18: p18 has 19, p15 has 21, p2 has 22, p19's 20 was replaced by 23, and p8 has 24. That
   // gives the list in that order of latest version.
   gadget->GetChangesSince(18, paths);
   EXPECT_EQ(paths, (std::vector<std::string>{"p18", "p15", "p2", "p19", "p8"}));
   // Since 22, only p19 (23) and p8 (24) remain.
   gadget->GetChangesSince(22, paths);
   EXPECT_EQ(paths, (std::vector<std::string>{"p19", "p8"}));
}

// Each returned version is passed back as the next since, so each call reports only what came
// after the one before it.
TEST(PropertyProviderTest, ChangesSinceTheReturnedVersionAreOnlyTheNewOnes)
{
   Ref<Gadget> gadget(new Gadget("gadget-6"));
   std::vector<std::string> paths;
   uint64_t version = gadget->GetChangesSince(0, paths);
   EXPECT_EQ(version, 0u);
   EXPECT_TRUE(paths.empty());

   gadget->SetLabel("x");
   gadget->SetMessageKey("y");
   version = gadget->GetChangesSince(version, paths);
   EXPECT_EQ(paths, (std::vector<std::string>{"label", "message.key"}));

   gadget->SetLabel("z");
   version = gadget->GetChangesSince(version, paths);
   EXPECT_EQ(paths, (std::vector<std::string>{"label"}));
   EXPECT_EQ(version, 3u);

   // With no assignment since the last call, the version stays 3 and the list is empty.
   version = gadget->GetChangesSince(version, paths);
   EXPECT_TRUE(paths.empty());
   EXPECT_EQ(version, 3u);
}

// Four threads each touch their own path 2000 times while also reading. The final version must be
// 4 × 2000 = 8000, so no assignment was lost, and exactly four distinct paths are listed.
TEST(PropertyProviderTest, ConcurrentAssignmentsAreAllCounted)
{
   Ref<Gadget> gadget(new Gadget("gadget-7"));
   constexpr int Threads = 4;
   constexpr int Rounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < Rounds; ++i) {
            gadget->Touch("path" + std::to_string(t));
            std::vector<std::string> paths;
            gadget->GetChangesSince(0, paths);
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   std::vector<std::string> paths;
   EXPECT_EQ(gadget->GetChangesSince(0, paths), static_cast<uint64_t>(Threads * Rounds));
   EXPECT_EQ(paths.size(), static_cast<size_t>(Threads));
}

// ---------------------------------------------------------------------------------------------
// AdapterServer

TEST(AdapterServerTest, RegisterLookupAndUnregister)
{
   Orrery::AdapterServer server;
   Ref<Gadget> gadget(new Gadget("served-1"));
   EXPECT_EQ(server.GetObjectCount(), 0u);

   server.RegisterObject(gadget.Get());
   EXPECT_EQ(server.GetObjectCount(), 1u);
   Ref<Orrery::ManagedObject> found;
   ASSERT_TRUE(server.LookupObject("served-1", found));
   EXPECT_EQ(found.Get(), static_cast<Orrery::ManagedObject*>(gadget.Get()));

   EXPECT_FALSE(server.LookupObject("served-2", found));
   // found still holds the object from the successful lookup above, so this checks that a failed
   // lookup clears it.
   EXPECT_FALSE(found) << "a failed lookup clears the result";

   server.UnregisterObject(gadget.Get());
   EXPECT_EQ(server.GetObjectCount(), 0u);
   EXPECT_FALSE(server.LookupObject("served-1", found));
}

TEST(AdapterServerTest, ATakenIdIsRefusedAndTheServedObjectStays)
{
   Orrery::AdapterServer server;
   Ref<Gadget> first(new Gadget("dup"));
   Ref<Gadget> second(new Gadget("dup"));
   server.RegisterObject(first.Get());
   // Both a different object with the taken id and the served object itself are refused.
   EXPECT_THROW(server.RegisterObject(second.Get()), Basalt::AlreadyExistsException);
   EXPECT_THROW(server.RegisterObject(first.Get()), Basalt::AlreadyExistsException);
   EXPECT_EQ(server.GetObjectCount(), 1u);
   Ref<Orrery::ManagedObject> found;
   ASSERT_TRUE(server.LookupObject("dup", found));
   EXPECT_EQ(found.Get(), static_cast<Orrery::ManagedObject*>(first.Get()));
   // The count of 1 is this test's own Ref, so the server kept no reference to the refused object.
   EXPECT_EQ(second->GetRefCount(), 1) << "a refused object is not kept";
   server.UnregisterObject(first.Get());
}

// The server is given the only reference; when it refuses the object, the object goes away and
// the error must still name the id.
TEST(AdapterServerTest, ARefusedObjectWithoutOtherReferencesIsReleasedAndNamedInTheError)
{
   Orrery::AdapterServer server;
   std::atomic<int> live{0};
   Ref<Gadget> first(new Gadget("only-one", &live));
   server.RegisterObject(first.Get());
   try {
      // The pointer from new is the object's only reference. After the refusal, live must fall
      // back to 1, leaving only first.
      server.RegisterObject(new Gadget("only-one", &live));
      FAIL() << "no exception";
   } catch (const Basalt::AlreadyExistsException& e) {
      EXPECT_NE(e.GetMessage().find("only-one"), std::string::npos) << e.GetMessage();
   }
   EXPECT_EQ(live.load(), 1);
   server.UnregisterObject(first.Get());
}

TEST(AdapterServerTest, UnregisterOfAnObjectNotServedThrowsNotFound)
{
   Orrery::AdapterServer server;
   Ref<Gadget> served(new Gadget("same-id"));
   Ref<Gadget> impostor(new Gadget("same-id"));
   Ref<Gadget> stranger(new Gadget("never-served"));
   server.RegisterObject(served.Get());

   EXPECT_THROW(server.UnregisterObject(stranger.Get()), Basalt::NotFoundException);
   // impostor has the served id but is a different object, and it is refused too: unregistering
   // matches the object, not just the id.
   EXPECT_THROW(server.UnregisterObject(impostor.Get()), Basalt::NotFoundException);
   EXPECT_EQ(server.GetObjectCount(), 1u);

   server.UnregisterObject(served.Get());
   EXPECT_THROW(server.UnregisterObject(served.Get()), Basalt::NotFoundException);
}

TEST(AdapterServerTest, TheServerHoldsAReferenceWhileServing)
{
   Orrery::AdapterServer server;
   std::atomic<int> live{0};
   // The server is the Gadget's only holder. After unregistering, found still keeps it alive, and
   // only resetting found brings live to 0.
   server.RegisterObject(new Gadget("held", &live));
   EXPECT_EQ(live.load(), 1);
   Ref<Orrery::ManagedObject> found;
   ASSERT_TRUE(server.LookupObject("held", found));
   server.UnregisterObject(found.Get());
   EXPECT_EQ(live.load(), 1) << "the lookup result still holds it";
   found.Reset();
   EXPECT_EQ(live.load(), 0);
}

TEST(AdapterServerTest, MembershipChangesAreKnownByVersionWhileRemembered)
{
   Orrery::AdapterServer server;
   Ref<Gadget> first(new Gadget("m-1"));
   Ref<Gadget> second(new Gadget("m-2"));
   const uint64_t start = server.GetMembershipVersion();
   server.RegisterObject(first.Get());
   server.RegisterObject(second.Get());
   server.UnregisterObject(first.Get());
   // Each successful register or unregister adds one to the membership version, so two registers
   // and one unregister make start + 3.
   EXPECT_EQ(server.GetMembershipVersion(), start + 3);
   EXPECT_THROW(server.RegisterObject(second.Get()), Basalt::AlreadyExistsException);
   EXPECT_EQ(server.GetMembershipVersion(), start + 3) << "a refused registration changes nothing";

   std::vector<std::string> ids{"left over"};
   // Changes after start + 1 are versions start + 2 (m-2 registered) and start + 3 (m-1
   // unregistered). The ids are sorted because their order is not checked.
   ASSERT_TRUE(server.GetMembershipChangesSince(start + 1, ids));
   std::sort(ids.begin(), ids.end());
   EXPECT_EQ(ids, (std::vector<std::string>{"m-1", "m-2"}));
   ASSERT_TRUE(server.GetMembershipChangesSince(start + 3, ids));
   EXPECT_TRUE(ids.empty());

   // 4000 further changes push start out of what the server remembers, so the call for it returns
   // false.
   for (int i = 0; i < 2000; ++i) {
      server.RegisterObject(first.Get());
      server.UnregisterObject(first.Get());
   }
   EXPECT_FALSE(server.GetMembershipChangesSince(start, ids)) << "too long ago to be remembered";
   // The last two changes are m-1's register and unregister, so m-1 is listed twice.
   const uint64_t recent = server.GetMembershipVersion() - 2;
   ASSERT_TRUE(server.GetMembershipChangesSince(recent, ids));
   EXPECT_EQ(ids, (std::vector<std::string>{"m-1", "m-1"}));
   server.UnregisterObject(second.Get());
}

TEST(AdapterServerTest, AnObjectServedTwiceNotesItsChangesToEachServer)
{
   Orrery::AdapterServer front;
   Orrery::AdapterServer back;
   Ref<Gadget> gadget(new Gadget("twice"));
   front.RegisterObject(gadget.Get());
   back.RegisterObject(gadget.Get());
   // Both marks are taken before the change, so each server's signal must list the id after its
   // own mark.
   const uint64_t frontMark = front.GetChangeSignal()->Mark();
   const uint64_t backMark = back.GetChangeSignal()->Mark();
   gadget->SetLabel("changed");
   for (Orrery::AdapterServer* server : {&front, &back}) {
      std::vector<std::string> ids;
      ASSERT_TRUE(server->GetChangeSignal()->GetChangesSince(server == &front ? frontMark : backMark, ids));
      EXPECT_EQ(ids, (std::vector<std::string>{"twice"}));
   }
   back.UnregisterObject(gadget.Get());
   const uint64_t afterMark = back.GetChangeSignal()->Mark();
   gadget->SetLabel("again");
   std::vector<std::string> ids;
   ASSERT_TRUE(back.GetChangeSignal()->GetChangesSince(afterMark, ids));
   // After back unregisters the Gadget, a later change still reaches front but not back.
   EXPECT_TRUE(ids.empty()) << "a server that no longer serves it hears nothing";
   front.UnregisterObject(gadget.Get());
}

TEST(AdapterServerTest, TheProcessServerIsOneObject)
{
   Orrery::AdapterServer* server = Orrery::GetAdapterServer();
   ASSERT_NE(server, nullptr);
   EXPECT_EQ(server, Orrery::GetAdapterServer());
   Ref<Gadget> gadget(new Gadget("managedObjectTests.process-1"));
   // The process-wide server may already serve other objects, so the count is compared with its
   // value before registering. The id carries the test file's prefix.
   const size_t before = server->GetObjectCount();
   server->RegisterObject(gadget.Get());
   EXPECT_EQ(server->GetObjectCount(), before + 1);
   server->UnregisterObject(gadget.Get());
   EXPECT_EQ(server->GetObjectCount(), before);
}

TEST(AdapterServerTest, ConcurrentRegistrationsOfOneIdServeExactlyOne)
{
   Orrery::AdapterServer server;
   std::atomic<int> accepted{0};
   std::atomic<int> refused{0};
   std::vector<Ref<Gadget>> gadgets;
   // Eight distinct Gadgets share one id and register from eight threads. Exactly one must be
   // accepted and seven refused.
   for (int i = 0; i < 8; ++i) {
      gadgets.emplace_back(new Gadget("contended"));
   }
   std::vector<std::thread> threads;
   for (auto& g : gadgets) {
      // Capturing g by value gives each thread its own Ref to its Gadget.
      threads.emplace_back([&, g] {
         try {
            server.RegisterObject(g.Get());
            ++accepted;
         } catch (const Basalt::AlreadyExistsException&) {
            ++refused;
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(accepted.load(), 1);
   EXPECT_EQ(refused.load(), 7);
   EXPECT_EQ(server.GetObjectCount(), 1u);
   Ref<Orrery::ManagedObject> found;
   ASSERT_TRUE(server.LookupObject("contended", found));
   // Which Gadget won is not known, so it is unregistered through the lookup result.
   server.UnregisterObject(found.Get());
}

} // namespace
