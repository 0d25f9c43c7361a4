// Poll chains of one session side by side, cancels, the bound on chains, abandoned callers, filters
// created in a burst, and changes that reach a filter only through what it watches.

#include "collectorInventory.h"

#include <orrery/activation.h>
#include <orrery/changeSignal.h>
#include <orrery/method.h>

#include <basalt/clock.h>

#include <atomic>

namespace {

using namespace CollectorTest;

class PollChainTest : public PollingTest {
protected:
   Ref<MoRef> NameFilter(Node* node) { return CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(node)})); }
};

// Two watchers on one connection: each has its own versions and sees every filter of the session.
TEST_F(PollChainTest, TwoChainsOfOneSessionPollSideBySide)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   Ref<PC> other = inventory.Collector(); // the same session
   const Ref<PC::UpdateSet> second = other->WaitForUpdates("");
   EXPECT_EQ(Describe(*first, filter), (Lines{"enter vm-1 name=\"vm-1\""}));
   EXPECT_EQ(Describe(*second, filter), (Lines{"enter vm-1 name=\"vm-1\""}));

   auto firstNext = PollInBackground(first->GetVersion(), collector);
   auto secondNext = PollInBackground(second->GetVersion(), other);
   inventory.vm1->SetText("name", "both");
   const Ref<PC::UpdateSet> firstAnswer = firstNext.get();
   const Ref<PC::UpdateSet> secondAnswer = secondNext.get();
   EXPECT_EQ(Describe(*firstAnswer, filter), (Lines{"modify vm-1 name=\"both\""}));
   EXPECT_EQ(Describe(*secondAnswer, filter), (Lines{"modify vm-1 name=\"both\""}));

   // One chain goes on alone; the other still has everything since its own answer.
   inventory.vm1->SetText("name", "later");
   EXPECT_EQ(Describe(*collector->WaitForUpdates(firstAnswer->GetVersion()), filter),
             (Lines{"modify vm-1 name=\"later\""}));
   const Ref<MoRef> added = NameFilter(inventory.vm2.Get());
   const Ref<PC::UpdateSet> caughtUp = other->WaitForUpdates(secondAnswer->GetVersion());
   EXPECT_EQ(Describe(*caughtUp, filter), (Lines{"modify vm-1 name=\"later\""}));
   EXPECT_EQ(Describe(*caughtUp, added), (Lines{"enter vm-2 name=\"vm-2\""}));
}

TEST_F(PollChainTest, ALostAnswerOfOneChainLeavesTheOtherAlone)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> mine = collector->WaitForUpdates("");
   const Ref<PC::UpdateSet> theirs = collector->WaitForUpdates("");
   inventory.vm1->SetText("name", "once");
   const Ref<PC::UpdateSet> lost = collector->WaitForUpdates(mine->GetVersion());
   EXPECT_EQ(Describe(*lost, filter), (Lines{"modify vm-1 name=\"once\""}));
   EXPECT_EQ(Describe(*collector->WaitForUpdates(mine->GetVersion()), filter), (Lines{"modify vm-1 name=\"once\""}))
      << "asked again from before the lost answer";
   EXPECT_EQ(Describe(*collector->WaitForUpdates(theirs->GetVersion()), filter), (Lines{"modify vm-1 name=\"once\""}));
}

TEST_F(PollChainTest, ACancelThatFindsNoWaitingPollDoesNothing)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   collector->CancelWaitForUpdates();
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*first, filter), (Lines{"enter vm-1 name=\"vm-1\""}));

   collector->CancelWaitForUpdates();
   auto waiting = PollInBackground(first->GetVersion(), collector);
   inventory.vm1->SetText("name", "waited");
   EXPECT_EQ(Describe(*waiting.get(), filter), (Lines{"modify vm-1 name=\"waited\""}));
}

TEST_F(PollChainTest, ACancelEndsTheWaitingPollsOfEveryChainAndNoLaterOne)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   const Ref<PC::UpdateSet> second = collector->WaitForUpdates("");
   Ref<PC> otherSession = inventory.Collector("session-b");
   otherSession->CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm2.Get())}).Get(), false);
   const Ref<PC::UpdateSet> theirs = otherSession->WaitForUpdates("");

   auto firstWaiting = PollInBackground(first->GetVersion(), collector);
   auto secondWaiting = PollInBackground(second->GetVersion(), inventory.Collector());
   auto theirsWaiting = PollInBackground(theirs->GetVersion(), otherSession);
   inventory.Collector()->CancelWaitForUpdates();
   ExpectFault<Orrery::Fault::RequestCanceled>(firstWaiting);
   ExpectFault<Orrery::Fault::RequestCanceled>(secondWaiting);

   // Both chains go on from their versions; another session's poll was not touched.
   inventory.vm1->SetText("name", "after");
   inventory.vm2->SetText("name", "theirs");
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"modify vm-1 name=\"after\""}));
   EXPECT_EQ(Describe(*collector->WaitForUpdates(second->GetVersion()), filter), (Lines{"modify vm-1 name=\"after\""}));
   EXPECT_FALSE(Orrery::Core::ItemsOf<PC::FilterUpdate>(theirsWaiting.get()->GetFilterSet()).empty());
}

TEST_F(PollChainTest, ANewerPollOfOneChainLeavesTheOtherChainAlone)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   const Ref<PC::UpdateSet> second = collector->WaitForUpdates("");
   auto older = PollInBackground(first->GetVersion(), collector);
   auto untouched = PollInBackground(second->GetVersion(), inventory.Collector());
   Ref<PC> stub = inventory.Collector();
   auto newer = std::async(std::launch::async, [&] { return stub->WaitForUpdates(first->GetVersion()); });
   ExpectFault<Orrery::Fault::RequestCanceled>(older); // so the newer one has started
   inventory.vm1->SetText("name", "news");
   EXPECT_EQ(Describe(*newer.get(), filter), (Lines{"modify vm-1 name=\"news\""}));
   EXPECT_EQ(Describe(*untouched.get(), filter), (Lines{"modify vm-1 name=\"news\""}));
}

TEST_F(PollChainTest, StartingAChainPastTheBoundDropsTheLeastRecentlyPolledOne)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   std::vector<std::string> versions;
   for (size_t i = 0; i < Orrery::Core::PropertyCollectorImpl::MaxChains; ++i) {
      versions.push_back(collector->WaitForUpdates("")->GetVersion());
   }
   // The second chain is polled first, and so is the least recently polled one once all wait.
   std::vector<std::future<Ref<PC::UpdateSet>>> waiting;
   waiting.push_back(PollInBackground(versions[1], inventory.Collector()));
   for (size_t i = 0; i < versions.size(); ++i) {
      if (i != 1) {
         waiting.push_back(PollInBackground(versions[i], inventory.Collector()));
      }
   }
   const Ref<PC::UpdateSet> newest = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*newest, filter), (Lines{"enter vm-1 name=\"vm-1\""}));
   ExpectFault<Orrery::Fault::RequestCanceled>(waiting.front());
   try {
      collector->WaitForUpdates(versions[1]);
      FAIL() << "the dropped chain's version was taken";
   } catch (const Orrery::Fault::InvalidArgument::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "version");
   }
   inventory.vm1->SetText("name", "still");
   for (size_t i = 1; i < waiting.size(); ++i) {
      EXPECT_EQ(Describe(*waiting[i].get(), filter), (Lines{"modify vm-1 name=\"still\""}));
   }
   EXPECT_EQ(Describe(*collector->WaitForUpdates(newest->GetVersion()), filter), (Lines{"modify vm-1 name=\"still\""}));
}

// The caller's connection dropped: its poll ends rather than waiting for a change nobody hears.
TEST_F(PollChainTest, APollWhoseCallerIsGoneEnds)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   Ref<Orrery::Session> session(new Orrery::Session("session-a", "user", static_cast<Basalt::Object*>(nullptr)));
   for (const bool before : {false, true}) {
      SCOPED_TRACE(before ? "abandoned before the poll" : "abandoned while it waits");
      const Ref<Orrery::Activation> call(new Orrery::Activation(session.Get()));
      if (before) {
         call->Abandon();
      }
      const size_t polls = inventory.collector->GetPollCount();
      auto answer = std::async(std::launch::async, [&] {
         Orrery::Arguments args{Orrery::Box(first->GetVersion())};
         return Orrery::Dispatch(inventory.server, *call, "propertyCollector", PC::WaitForUpdatesMethod(), args);
      });
      if (!before) {
         AwaitState([&] { return inventory.collector->GetPollCount() > polls; });
         call->Abandon();
      }
      EXPECT_THROW(answer.get(), Orrery::Fault::RequestCanceled::Exception);
   }
   inventory.vm1->SetText("name", "heard");
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"modify vm-1 name=\"heard\""}));
}

// ---------------------------------------------------------------------------------------------
// Filters created while a chain exists come in one answer per burst.

// A manual clock that tells whether a waiter waited for a deadline.
class DeadlineClock : public Basalt::System::ManualClock {
public:
   void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadlineMicros) override
   {
      {
         std::lock_guard<std::mutex> guard(_mutex);
         _deadlines.insert(deadlineMicros);
      }
      ManualClock::WaitUntil(cv, lock, deadlineMicros);
   }

   bool WasAwaited(int64_t deadlineMicros)
   {
      std::lock_guard<std::mutex> guard(_mutex);
      return _deadlines.count(deadlineMicros) != 0;
   }

private:
   std::mutex _mutex;
   std::set<int64_t> _deadlines;
};

class CreationBatchTest : public PollChainTest {
protected:
   CreationBatchTest() { Basalt::System::SetClock(clock.Get()); }
   ~CreationBatchTest() override { Basalt::System::SetClock(nullptr); }

   static constexpr int64_t Batch = Orrery::Core::PropertyCollectorImpl::CreationBatchMicros;
   const Ref<DeadlineClock> clock{new DeadlineClock};
};

// A note that wakes nobody waits for the waiter's next look: a waiter that has not gone to sleep
// yet sleeps all the same, and finds the note when a waking one (or its deadline) comes.
TEST_F(CreationBatchTest, AQuietNoteOfTheSignalEndsNoWaitButComesWithTheNextLook)
{
   Orrery::ChangeSignal signal;
   const uint64_t mark = signal.Mark();
   signal.Note("quiet", false);
   const int64_t deadline = clock->NowMicros() + 100;
   auto waiting = std::async(std::launch::async, [&] { signal.WaitPast(mark, deadline); });
   AwaitState([&] { return clock->WasAwaited(deadline); });
   EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
   signal.Note("loud");
   waiting.get();
   std::vector<std::string> ids;
   ASSERT_TRUE(signal.GetChangesSince(mark, ids));
   EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"quiet", "loud"}));
}

TEST_F(CreationBatchTest, FiltersCreatedWhileAPollWaitsAreAnsweredTogetherWhenTheirBatchIsDue)
{
   const Ref<MoRef> watched = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   auto waiting = PollInBackground(first->GetVersion(), collector);
   const int64_t due = clock->NowMicros() + Batch;
   const Ref<MoRef> early = NameFilter(inventory.vm2.Get());
   AwaitState([&] { return clock->WasAwaited(due); });
   clock->Advance(Batch - 1);
   const Ref<MoRef> late = NameFilter(inventory.vm3.Get());
   // The first creation woke the poll, which took its deadline; the second wakes nobody.
   EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

   clock->Advance(1);
   const Ref<PC::UpdateSet> answer = waiting.get();
   EXPECT_EQ(Describe(*answer, early), (Lines{"enter vm-2 name=\"vm-2\""}));
   EXPECT_EQ(Describe(*answer, late), (Lines{"enter vm-3 name=\"vm-3\""}));
   EXPECT_TRUE(Describe(*answer, watched).empty());
}

// Held filters never hold back anything else: each of these answers at once on a clock that stands
// still, with the filters created since the chain's last answer.
TEST_F(CreationBatchTest, AnAnswerForAnyOtherReasonBringsTheNewFiltersAtOnce)
{
   const Ref<MoRef> watched = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");

   // A change of a watched object, while the poll waits.
   auto waiting = PollInBackground(first->GetVersion(), collector);
   const Ref<MoRef> created = NameFilter(inventory.vm2.Get());
   inventory.vm1->SetText("name", "changed");
   const Ref<PC::UpdateSet> changed = waiting.get();
   EXPECT_EQ(Describe(*changed, watched), (Lines{"modify vm-1 name=\"changed\""}));
   EXPECT_EQ(Describe(*changed, created), (Lines{"enter vm-2 name=\"vm-2\""}));

   // That answer lost: asked again from before it, the same comes again.
   const Ref<PC::UpdateSet> repeated = collector->WaitForUpdates(first->GetVersion());
   EXPECT_EQ(Describe(*repeated, watched), (Lines{"modify vm-1 name=\"changed\""}));
   EXPECT_EQ(Describe(*repeated, created), (Lines{"enter vm-2 name=\"vm-2\""}));

   // A new chain: it is answered with every filter there is.
   const Ref<MoRef> another = NameFilter(inventory.vm3.Get());
   const Ref<PC::UpdateSet> fresh = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*fresh, created), (Lines{"enter vm-2 name=\"vm-2\""}));
   EXPECT_EQ(Describe(*fresh, another), (Lines{"enter vm-3 name=\"vm-3\""}));
}

// ---------------------------------------------------------------------------------------------
// A change wakes only the filters that watch its object; these are the ways a filter comes to
// watch one.

// Counts how often a poll asks it whether it changed.
class CountedNode : public Node {
public:
   using Node::Node;
   uint64_t GetChangeVersion() override
   {
      ++looks;
      return Node::GetChangeVersion();
   }
   std::atomic<int> looks{0};
};

TEST_F(PollChainTest, AChangeLooksOnlyAtTheFiltersThatWatchItsObject)
{
   std::vector<Ref<CountedNode>> idle;
   for (int i = 0; i < 20; ++i) {
      Ref<CountedNode> node(new CountedNode(t.vm, "idle-" + std::to_string(i)));
      node->SetText("name", "idle");
      inventory.server.RegisterObject(node.Get());
      NameFilter(node.Get());
      idle.push_back(node);
   }
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   for (const Ref<CountedNode>& node : idle) {
      node->looks = 0;
   }
   inventory.vm2->SetText("name", "watched by nobody");
   inventory.vm1->SetText("name", "touched");
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"modify vm-1 name=\"touched\""}));
   for (const Ref<CountedNode>& node : idle) {
      EXPECT_EQ(node->looks, 0) << node->GetMoId();
   }
}

TEST_F(PollChainTest, AnObjectThatCameIntoReachIsWatchedFromThen)
{
   const Selections walk = {Traverse("down", t.folder, "childEntity", false, {ByName("down")})};
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vms1a.Get(), true, walk)}));
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-3 name=\"vm-3\""}));

   inventory.vms1a->SetRefs("childEntity", {inventory.vm3, inventory.vm2});
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-2 name=\"vm-2\""}));
   inventory.vm2->SetText("name", "moved");
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, filter), (Lines{"modify vm-2 name=\"moved\""}));
}

TEST_F(PollChainTest, AnObjectAFollowedPropertyNamedEntersWhenItIsServed)
{
   const Ref<Node> late(new Node(t.vm, "vm-late"));
   late->SetText("name", "late");
   inventory.vms1a->SetRefs("childEntity", {inventory.vm3, late});
   const Selections walk = {Traverse("down", t.folder, "childEntity", false, {ByName("down")})};
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vms1a.Get(), true, walk)}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*first, filter), (Lines{"enter vm-3 name=\"vm-3\""}));

   auto answer = PollInBackground(first->GetVersion(), collector);
   inventory.server.RegisterObject(late.Get());
   EXPECT_EQ(Describe(*answer.get(), filter), (Lines{"enter vm-late name=\"late\""}));
   inventory.server.UnregisterObject(late.Get());
}

// The server's signal remembers a bounded number of changes; a chain that fell further behind
// looks at every filter.
TEST_F(PollChainTest, AChangeBuriedUnderManyOthersIsNotLost)
{
   const Ref<MoRef> filter = NameFilter(inventory.vm1.Get());
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   inventory.vm1->SetText("name", "buried");
   for (int i = 0; i < 10000; ++i) {
      inventory.vm2->SetText("name", std::to_string(i));
   }
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"modify vm-1 name=\"buried\""}));
}

} // namespace
