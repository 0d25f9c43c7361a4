// Filters and WaitForUpdates: enter, modify, leave and missing objects; version continuity and
// repeated polls; cancel, supersede, destroy and sessions; a writer against a poller.

#include "collectorInventory.h"

#include <basalt/exception.h>

#include <algorithm>
#include <functional>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace CollectorTest;

// Exercises filters made by the property collector and the WaitForUpdates poll that reports on
// them. A typical test creates a filter and polls with an empty version to get every object
// entered. It then changes the inventory and polls again with the version of the last answer, and
// Describe turns a filter's part of an answer into enter, modify, leave or missing lines.
// Background polls check how a waiting poll ends through a change, a cancel, a newer poll, a
// destroyed filter, an ended session or a shutdown. InventoryWriter and the stress test pit random
// batched changes against a poller that drops answers, then compare its applied view with
// RetrieveContents.
class PropertyFilterTest : public PollingTest {
protected:
   // A filter on the virtual machines of vms-1 and of the folders below it.
   Ref<MoRef> CreateVmFolderFilter(const std::vector<std::string>& paths)
   {
      // The traversal names itself, so each folder level under vms-1 is walked. The start folder
      // is skipped, and only vms have a property spec, so only virtual machines are reported.
      const Selections walk = {Traverse("down", t.folder, "childEntity", false, {ByName("down")})};
      return CreateFilter(Spec({Props(t.vm, paths)}, {Start(inventory.vms1.Get(), true, walk)}));
   }
};

TEST_F(PropertyFilterTest, TheFirstPollEntersEverythingThenOnlyWhatChangedIsModified)
{
   const Ref<MoRef> filter = CreateFilter(
      Spec({Props(t.vm, {"name", "runtime.powerState"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())}));
   // An empty version asks for the whole state. Every selected object comes as an enter with all
   // its watched values.
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-1 name=\"vm-1\" runtime.powerState=\"poweredOn\"",
                                               "enter vm-2 name=\"vm-2\" runtime.powerState=\"poweredOff\""}));

   struct Step {
      const char* what;
      std::function<void()> change;
      Lines expected;
   };
   // Each step changes the inventory, then polls from the previous answer's version. Only the
   // listed lines may come: a change to an unwatched property, such as vm-2's datastore, gives
   // nothing.
   const Step steps[] = {
      {"one property",
       [&] {
          inventory.vm2->SetRefs("datastore", {inventory.ds1}); // not watched
          inventory.vm1->SetText("name", "web");
       },
       {"modify vm-1 name=\"web\""}},
      {"a nested path, changed through its parent",
       [&] { inventory.vm2->Set("runtime", MakeRuntime(inventory.host3.Get(), "suspended").Get(), "runtime.powerState"); },
       {"modify vm-2 runtime.powerState=\"suspended\""}},
      {"a property coalesced over two assignments",
       [&] {
          // Two assignments between polls give one modify carrying the last value, web-3.
          inventory.vm1->SetText("name", "web-2");
          inventory.vm1->SetText("name", "web-3");
       },
       {"modify vm-1 name=\"web-3\""}},
      {"a property that became unset", [&] { inventory.vm2->Set("name", nullptr); }, {"modify vm-2 name=<unset>"}},
   };
   for (const Step& step : steps) {
      step.change();
      // The version is copied before answer is replaced, so that the version check compares the
      // old answer with the new one.
      const std::string version = answer->GetVersion();
      answer = collector->WaitForUpdates(version);
      EXPECT_EQ(Describe(*answer, filter), step.expected) << step.what;
      // Versions are decimal numbers and grow with each answer. stoull would throw on anything
      // else.
      EXPECT_GT(std::stoull(answer->GetVersion()), std::stoull(version)) << step.what;
   }
}

TEST_F(PropertyFilterTest, AChangeInsideAWatchedPropertyIsReportedAsPartialUpdatesAsk)
{
   struct Case {
      const char* watched;
      bool partialUpdates;
      const char* recorded;
      const char* reported;
   };
   // recorded is the path Set names as changed, and reported is the path expected in the modify
   // line. With config watched, a change inside it reports config unless partial updates are on. A
   // watched inner path is reported as itself, even when the whole config was replaced.
   const Case cases[] = {
      {"config", false, "config.files.vmPathName", "config"},
      {"config", true, "config.files.vmPathName", "config.files.vmPathName"},
      {"config.files.vmPathName", false, "config", "config.files.vmPathName"},
      {"config.files.vmPathName", true, "config", "config.files.vmPathName"},
      {"config.files", true, "config.files.vmPathName", "config.files.vmPathName"},
      {"config.files", true, "config.files", "config.files"},
   };
   int round = 0;
   for (const Case& c : cases) {
      // Each case gets a collector under its own name. Filters from earlier cases then stay out of
      // the answers, which must hold exactly one line.
      Ref<PC> stub = inventory.Collector("partial-" + std::to_string(round));
      const Ref<MoRef> filter = stub->CreateFilter(
         Spec({Props(t.vm, {c.watched})}, {Start(inventory.vm1.Get())}).Get(), c.partialUpdates);
      const Ref<PC::UpdateSet> first = stub->WaitForUpdates("");
      // Incrementing round gives each case a new file path, which the modify line must carry.
      const std::string path = "[ds-1] moved-" + std::to_string(++round) + "/vm-1.cfg";
      inventory.vm1->Set("config", MakeConfig("linux", path).Get(), c.recorded);
      const Lines lines = Describe(*stub->WaitForUpdates(first->GetVersion()), filter);
      ASSERT_EQ(lines.size(), 1u) << c.watched << " / " << c.recorded;
      // rfind anchored at position 0 is a starts-with check on the reported path.
      EXPECT_EQ(lines[0].rfind(std::string("modify vm-1 ") + c.reported + "=", 0), 0u)
         << c.watched << " / " << c.recorded << ": " << lines[0];
      EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
   }
}

TEST_F(PropertyFilterTest, ObjectsEnterAndLeaveAsTheyComeIntoAndGoOutOfReach)
{
   const Ref<MoRef> filter = CreateVmFolderFilter({"name"});
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, filter),
             (Lines{"enter vm-1 name=\"vm-1\"", "enter vm-2 name=\"vm-2\"", "enter vm-3 name=\"vm-3\""}));

   Ref<Node> vm4;
   // vm-5 and vm-6 are built but not registered with the server. They first stand in a folder
   // while unserved and enter only once registered.
   Ref<Node> vm5(new Node(t.vm, "vm-5"));
   Ref<Node> vm6(new Node(t.vm, "vm-6"));
   vm5->SetText("name", "vm-5");
   vm6->SetText("name", "vm-6");
   struct Step {
      const char* what;
      std::function<void()> change;
      Lines expected;
   };
   // vm-3 sits in vms1a under vms1. Emptying vms1a takes it out of reach, and the next step puts
   // it back directly under vms1.
   const Step steps[] = {
      {"out of reach", [&] { inventory.vms1a->SetRefs("childEntity", {}); }, {"leave vm-3"}},
      {"back in reach, and renamed on the way",
       [&] {
          inventory.vm3->SetText("name", "db");
          // The rename and the return happen between two polls. vm-3 enters once with the new
          // name, with no separate modify.
          inventory.Children(inventory.vms1, {inventory.vm1, inventory.vm2, inventory.vms1a, inventory.vm3});
       },
       {"enter vm-3 name=\"db\""}},
      {"gone from the server", [&] { inventory.server.UnregisterObject(inventory.vm2.Get()); }, {"leave vm-2"}},
      {"a new object",
       [&] {
          vm4 = inventory.Add(t.vm, "vm-4");
          inventory.Children(inventory.vms1a, {vm4});
       },
       {"enter vm-4 name=\"vm-4\""}},
      {"a folder names an object that is not served yet",
       [&] {
          // vm-5 and vm-6 are referenced but not served. They give no line, and the poll still
          // reports vm-1's rename.
          inventory.vms1a->SetRefs("childEntity", {vm4, vm5, vm6});
          inventory.vm1->SetText("name", "web");
       },
       {"modify vm-1 name=\"web\""}},
      {"served at last, among many objects that come and go",
       [&] {
          for (int i = 0; i < 1500; ++i) { // more than the server remembers of its membership
             Ref<Node> passing(new Node(t.vm, "passing-" + std::to_string(i)));
             inventory.server.RegisterObject(passing.Get());
             inventory.server.UnregisterObject(passing.Get());
          }
          // vm-5 is registered after many objects have come and gone on the server. It must still
          // enter, even though its reference was recorded long before.
          inventory.server.RegisterObject(vm5.Get());
       },
       {"enter vm-5 name=\"vm-5\""}},
      {"served at last", [&] { inventory.server.RegisterObject(vm6.Get()); }, {"enter vm-6 name=\"vm-6\""}},
   };
   for (const Step& step : steps) {
      step.change();
      answer = collector->WaitForUpdates(answer->GetVersion());
      EXPECT_EQ(Describe(*answer, filter), step.expected) << step.what;
   }
}

TEST_F(PropertyFilterTest, AnotherObjectUnderTheSameIdentifierEntersAgain)
{
   const Ref<MoRef> filter = CreateVmFolderFilter({"name"});
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   inventory.server.UnregisterObject(inventory.vm1.Get());
   // The twin takes vm-1's id after the original is unregistered. It comes as an enter with its
   // own name, not as a modify.
   Ref<Node> twin(new Node(t.vm, "vm-1"));
   twin->SetText("name", "twin");
   inventory.server.RegisterObject(twin.Get());
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"enter vm-1 name=\"twin\""}))
      << "its properties are not those of the object the client knew";
   // The twin is unregistered again before the test ends.
   inventory.server.UnregisterObject(twin.Get());
}

TEST_F(PropertyFilterTest, AStartingObjectThatIsGoneIsAMissingObjectAndEntersWhenItReturns)
{
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   Ref<PC> other = inventory.Collector("session-b");
   const Ref<MoRef> otherFilter = other->CreateFilter(
      Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())}).Get(), false);
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-1 name=\"vm-1\""}));

   inventory.server.UnregisterObject(inventory.vm1.Get());
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, filter), (Lines{"missing vm-1"})) << "missing, not also left";
   // The missing entry sits in this filter's update and carries a ManagedObjectNotFound fault that
   // names vm-1.
   const auto filterUpdates = Orrery::Core::ItemsOf<PC::FilterUpdate>(answer->GetFilterSet());
   ASSERT_EQ(filterUpdates.size(), 1u);
   const auto missing = Orrery::Core::ItemsOf<PC::MissingObject>(filterUpdates[0]->GetMissingSet());
   ASSERT_EQ(missing.size(), 1u);
   auto* fault = dynamic_cast<Orrery::Fault::ManagedObjectNotFound*>(missing[0]->GetFault());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->GetObj()->GetId(), "vm-1");

   // Polling from scratch while they are gone: missing objects are part of the whole state.
   inventory.server.UnregisterObject(inventory.vm2.Get());
   // A first poll while the starting objects are gone reports them as missing, not as entered.
   EXPECT_EQ(Describe(*other->WaitForUpdates(""), otherFilter), (Lines{"missing vm-1", "missing vm-2"}));

   inventory.server.RegisterObject(inventory.vm1.Get());
   answer = collector->WaitForUpdates(answer->GetVersion());
   // Once registered again, vm-1 comes back as a full enter.
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-1 name=\"vm-1\""}));
}

TEST_F(PropertyFilterTest, CreatingAFilterOnAnObjectThatIsNotServedFailsNamingIt)
{
   Ref<MoRef> gone(new MoRef("pcTest.Vm", "vm-gone"));
   try {
      // A starting object that is not served fails filter creation with a fault naming its id. A
      // bad path fails creation as it fails retrieval.
      CreateFilter(Spec({Props(t.vm, {"name"})}, {Ref<PC::ObjectSpec>(new PC::ObjectSpec(gone.Get()))}));
      FAIL() << "no fault";
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "vm-gone");
   }
   EXPECT_THROW(CreateFilter(Spec({Props(t.vm, {"nothing"})}, {Start(inventory.vm1.Get())})),
                Orrery::Fault::InvalidProperty::Exception);
}

TEST_F(PropertyFilterTest, AFailedReadIsMissingUntilItWorksAgain)
{
   // The read is broken before the filter exists. The first poll enters vm-1 with flaky marked as
   // missing (the ! line), next to its readable name.
   inventory.vm1->Break("flaky", true);
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name", "flaky"})}, {Start(inventory.vm1.Get())}));
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, filter), (Lines{"enter vm-1 name=\"vm-1\" !flaky"}));

   inventory.vm1->SetText("name", "web");
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, filter), (Lines{"modify vm-1 name=\"web\""})) << "a read still failing is not news";

   // Once the read is mended and flaky gets a value, that value is reported as a modify.
   inventory.vm1->Mend("flaky");
   inventory.vm1->SetText("flaky", "fine");
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, filter), (Lines{"modify vm-1 flaky=\"fine\""}));
}

// The answer to a poll is lost (the connection dropped): the client polls again with the version it
// has, and gets everything since, once.
TEST_F(PropertyFilterTest, APollRepeatedAfterALostAnswerLosesNothingAndRepeatsNothing)
{
   const Ref<MoRef> filter = CreateFilter(
      Spec({Props(t.vm, {"name", "runtime.powerState"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");

   inventory.vm1->SetText("name", "lost");
   // This answer is treated as lost. The client still holds the first version.
   const Ref<PC::UpdateSet> lost = collector->WaitForUpdates(first->GetVersion());
   EXPECT_EQ(Describe(*lost, filter), (Lines{"modify vm-1 name=\"lost\""}));

   inventory.vm2->Set("runtime", MakeRuntime(nullptr, "suspended").Get(), "runtime.powerState");
   // The late filter is created after the first version. The repeat from that version includes it
   // as an enter.
   const Ref<MoRef> late = CreateFilter(Spec({Props(t.datastore, {"capacity"})}, {Start(inventory.ds1.Get())}));
   const Ref<PC::UpdateSet> again = collector->WaitForUpdates(first->GetVersion());
   EXPECT_EQ(Describe(*again, filter),
             (Lines{"modify vm-1 name=\"lost\"", "modify vm-2 runtime.powerState=\"suspended\""}));
   EXPECT_EQ(Describe(*again, late), (Lines{"enter ds-1 capacity=100"}));
   // The repeat carries a new version, greater than the lost answer's, rather than reusing it.
   EXPECT_GT(std::stoull(again->GetVersion()), std::stoull(lost->GetVersion()));

   // The repeat was received: from its version on, only what is new.
   inventory.vm1->SetText("name", "kept");
   const Ref<PC::UpdateSet> next = collector->WaitForUpdates(again->GetVersion());
   EXPECT_EQ(Describe(*next, filter), (Lines{"modify vm-1 name=\"kept\""}));
   EXPECT_TRUE(Describe(*next, late).empty());

   // The lost answer's version leads nowhere now; neither does one never given.
   for (const std::string& version : {lost->GetVersion(), std::string("123456"), std::string("abc")}) {
      try {
         collector->WaitForUpdates(version);
         ADD_FAILURE() << "no fault for version " << version;
      } catch (const Orrery::Fault::InvalidArgument::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "version");
      }
   }
}

TEST_F(PropertyFilterTest, AWaitingPollWakesUpForAChange)
{
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   // The background poll waits from the first version. get() blocks until the change below wakes
   // it.
   auto answer = PollInBackground(first->GetVersion(), collector);
   inventory.vm1->SetText("name", "awake");
   EXPECT_EQ(Describe(*answer.get(), filter), (Lines{"modify vm-1 name=\"awake\""}));
}

TEST_F(PropertyFilterTest, AWaitingPollWakesUpForANewFilter)
{
   // The poll starts before any filter exists. A filter created through another collector of the
   // same session must wake it with the enter.
   auto answer = PollInBackground("", collector);
   const Ref<MoRef> filter = inventory.Collector()->CreateFilter(
      Spec({Props(t.vm, {"name"})}, {Start(inventory.vm2.Get())}).Get(), false);
   EXPECT_EQ(Describe(*answer.get(), filter), (Lines{"enter vm-2 name=\"vm-2\""}));
}

TEST_F(PropertyFilterTest, CancelFromAnotherThreadEndsTheWaitingPoll)
{
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   auto answer = PollInBackground(first->GetVersion(), collector);
   inventory.Collector()->CancelWaitForUpdates(); // same session, another adapter
   // The cancel ends the waiting poll with RequestCanceled.
   ExpectFault<Orrery::Fault::RequestCanceled>(answer);

   inventory.vm1->SetText("name", "after");
   // A later poll from the same version still works and reports the change made after the cancel.
   EXPECT_EQ(Describe(*collector->WaitForUpdates(first->GetVersion()), filter), (Lines{"modify vm-1 name=\"after\""}))
      << "a cancel ends one poll only";
}

TEST_F(PropertyFilterTest, ANewerPollOfTheChainSupersedesAWaitingOne)
{
   const Ref<MoRef> filter = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   auto older = PollInBackground(first->GetVersion(), collector);
   Ref<PC> stub = inventory.Collector();
   // Both polls start from the same version on the same session. The newer one supersedes the
   // older, which must fault before the change is made.
   auto newer = std::async(std::launch::async, [&] { return stub->WaitForUpdates(first->GetVersion()); });
   ExpectFault<Orrery::Fault::RequestCanceled>(older); // so the newer one has started
   inventory.vm1->SetText("name", "newer");
   EXPECT_EQ(Describe(*newer.get(), filter), (Lines{"modify vm-1 name=\"newer\""}));
}

TEST_F(PropertyFilterTest, ADestroyedFilterIsWithdrawnAndReportsNothingMore)
{
   const Ref<MoRef> kept = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   // The second argument sets partial updates, which the retrieval below reads back as true.
   const Ref<MoRef> doomed = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm2.Get())}), true);
   Ref<PC::UpdateSet> answer = collector->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, doomed), (Lines{"enter vm-2 name=\"vm-2\""}));

   // The filter is a served object with its spec as a property.
   const auto filterSpec = Spec({Props(PC::Filter::StaticType(), {"partialUpdates", "spec"})}, {});
   filterSpec->GetObjectSet()->Append(Ref<Any>(new PC::ObjectSpec(doomed.Get())).Get());
   const Objects filters = ToObjects(collector->RetrieveContents(filterSpec.Get()).Get());
   EXPECT_EQ(filters.at(doomed->GetId()).at("partialUpdates"), "true");

   // Both stubs name the same filter. stranger goes through another session's adapter and is
   // refused as if the filter were not there.
   Ref<PC::Filter> stub(new PC::Filter(collector->GetAdapter(), doomed.Get()));
   Ref<PC::Filter> stranger(new PC::Filter(inventory.Collector("session-b")->GetAdapter(), doomed.Get()));
   EXPECT_THROW(stranger->Destroy(), Orrery::Fault::ManagedObjectNotFound::Exception) << "not its session's filter";
   stub->Destroy();
   // A second destroy faults, since the filter is no longer served.
   EXPECT_THROW(stub->Destroy(), Orrery::Fault::ManagedObjectNotFound::Exception);
   Ref<Orrery::ManagedObject> served;
   EXPECT_FALSE(inventory.server.LookupObject(doomed->GetId(), served));

   // vm-2's change belongs to the destroyed filter and is not reported. The answer holds a single
   // filter update, the kept one's.
   inventory.vm2->SetText("name", "unseen");
   inventory.vm1->SetText("name", "seen");
   answer = collector->WaitForUpdates(answer->GetVersion());
   EXPECT_EQ(Describe(*answer, kept), (Lines{"modify vm-1 name=\"seen\""}));
   EXPECT_EQ(Orrery::Core::ItemsOf<PC::FilterUpdate>(answer->GetFilterSet()).size(), 1u);
}

TEST_F(PropertyFilterTest, SessionsSeeOnlyTheirOwnFiltersAndEndWithTheirFilters)
{
   Ref<PC> other = inventory.Collector("session-b");
   const Ref<MoRef> mine = CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   const Ref<MoRef> theirs = other->CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm2.Get())}).Get(), false);

   const Ref<PC::UpdateSet> answer = other->WaitForUpdates("");
   EXPECT_EQ(Describe(*answer, theirs), (Lines{"enter vm-2 name=\"vm-2\""}));
   EXPECT_TRUE(Describe(*answer, mine).empty());

   auto waiting = PollInBackground(answer->GetVersion(), other);
   // Ending session-b ends its waiting poll and withdraws its filters. The first session's filter
   // stays served and can still be polled.
   inventory.collector->EndSession("session-b");
   ExpectFault<Orrery::Fault::RequestCanceled>(waiting);
   Ref<Orrery::ManagedObject> served;
   EXPECT_FALSE(inventory.server.LookupObject(theirs->GetId(), served));
   EXPECT_TRUE(inventory.server.LookupObject(mine->GetId(), served));
   EXPECT_EQ(Describe(*collector->WaitForUpdates(""), mine), (Lines{"enter vm-1 name=\"vm-1\""}));
}

TEST_F(PropertyFilterTest, AfterShutdownThePollEndsAndCallsNameTheCollector)
{
   CreateFilter(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}));
   const Ref<PC::UpdateSet> first = collector->WaitForUpdates("");
   auto waiting = PollInBackground(first->GetVersion(), collector);
   // Shutdown ends the waiting poll. Later calls fault with ManagedObjectNotFound naming the
   // collector's id, propertyCollector.
   inventory.collector->Shutdown();
   ExpectFault<Orrery::Fault::RequestCanceled>(waiting);
   try {
      collector->WaitForUpdates("");
      FAIL() << "no fault";
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "propertyCollector");
   }
}

// ---------------------------------------------------------------------------------------------
// A writer changes the inventory in batches while a client polls, loses answers now and then and
// polls again with the version it has. After each batch the writer stops and marks the batch's end;
// once the client has the mark, its view must come to the server's state without further changes.

// Changes of names, nested data, folder contents and server membership, at random.
class InventoryWriter {
public:
   // Holds the inventory by reference, so the inventory must outlive the writer.
   explicit InventoryWriter(Inventory& inventory) : _inventory(inventory) {}

   // Picks a random vm and one of six kinds of change. The tag goes into the new values, so every
   // change writes text unlike any earlier one.
   void Change(int tag)
   {
      Node& vm = *_vms[_random() % _vms.size()];
      const std::string text = std::to_string(tag);
      switch (_random() % 6) {
      case 0:
         vm.SetText("name", "vm-" + text);
         break;
      case 1:
         vm.Set("runtime", MakeRuntime(_inventory.host1.Get(), "state-" + text).Get(), "runtime.powerState");
         break;
      case 2:
         vm.Set("config", MakeConfig("guest-" + text, "[ds-1] " + text).Get(), "config.files.vmPathName");
         break;
      case 3:
         MoveVm();
         break;
      case 4:
         // Toggles whether ds-2 is served. _ds2Served tracks the state so that each register is
         // matched with an unregister.
         _ds2Served ? _inventory.server.UnregisterObject(_inventory.ds2.Get())
                    : _inventory.server.RegisterObject(_inventory.ds2.Get());
         _ds2Served = !_ds2Served;
         break;
      case 5:
         // Capacity is set whether or not ds-2 is currently served.
         _inventory.ds2->Set("capacity", Orrery::Box<int64_t>(tag).Get());
         break;
      }
   }

private:
   // From one folder of virtual machines to the other.
   void MoveVm()
   {
      // _top and _low mirror the children of vms1 and vms1a. The first vm found is moved, and the
      // vms1a folder inside _top is passed over by the type check.
      const bool down = _random() % 2 == 0;
      auto& from = down ? _top : _low;
      auto& to = down ? _low : _top;
      auto vm = std::find_if(from.begin(), from.end(), [](const Ref<Node>& n) { return &n->GetType() == &GetTypes().vm; });
      // If the chosen side holds no vm, nothing changes.
      if (vm == from.end()) {
         return;
      }
      to.push_back(*vm);
      from.erase(vm);
      // Both folders are rewritten from the lists, so the served folder contents always match
      // them.
      _inventory.vms1->SetRefs("childEntity", _top);
      _inventory.vms1a->SetRefs("childEntity", _low);
   }

   Inventory& _inventory;
   // The fixed seed makes the writer's sequence of changes the same on every run.
   std::mt19937 _random{7};
   std::vector<Ref<Node>> _vms = {_inventory.vm1, _inventory.vm2, _inventory.vm3};
   std::vector<Ref<Node>> _top = {_inventory.vm1, _inventory.vm2, _inventory.vms1a};
   std::vector<Ref<Node>> _low = {_inventory.vm3};
   bool _ds2Served = true;
};

TEST(PropertyFilterStressTest, AClientThatAppliesEveryAnswerComesToTheServersState)
{
   const Types& t = GetTypes();
   Inventory inventory;
   Ref<PC> collector = inventory.Collector();
   // folders recurses through folders and into datacenters. dcVms and dcStores lead from a
   // datacenter into its vm and datastore folders, and back into folders.
   const Selections walk = {
      Traverse("folders", t.folder, "childEntity", false, {ByName("folders"), ByName("dcVms"), ByName("dcStores")}),
      Traverse("dcVms", t.datacenter, "vmFolder", false, {ByName("folders")}),
      Traverse("dcStores", t.datacenter, "datastoreFolder", false, {ByName("folders")})};
   const auto wideSpec = Spec({Props(t.vm, {}, true), Props(t.datastore, {"name", "capacity"}), Props(t.folder, {"name"})},
                              {Start(inventory.root.Get(), false, walk)});
   const auto narrowSpec = Spec({Props(t.vm, {"config", "name"})}, {Start(inventory.vm1.Get())});
   // Each filter is kept with its spec, so the poller can retrieve the same selection to compare
   // with its view.
   const std::vector<std::pair<Ref<MoRef>, Ref<PC::FilterSpec>>> filters = {
      {collector->CreateFilter(wideSpec.Get(), false), wideSpec}, {collector->CreateFilter(narrowSpec.Get(), false), narrowSpec}};

   constexpr int Batches = 20;
   constexpr int ChangesPerBatch = 100;
   std::mutex mutex;
   std::condition_variable caughtUp;
   int acknowledged = -1; // the last batch the client has caught up with
   // Set by the poller on failure so that the writer stops waiting and returns.
   bool stopped = false;

   std::thread writer([&] {
      InventoryWriter changes(inventory);
      for (int batch = 0; batch < Batches; ++batch) {
         for (int i = 0; i < ChangesPerBatch; ++i) {
            // Tags are unique across batches: batch 3, change 7 gives 307.
            changes.Change(batch * ChangesPerBatch + i);
            std::this_thread::yield(); // let the poller in between changes
         }
         // root's name is watched by the wide filter and serves as the batch's end mark.
         inventory.root->SetText("name", "batch-" + std::to_string(batch));
         std::unique_lock<std::mutex> lock(mutex);
         // The writer blocks with the state still until the poller acknowledges this batch or
         // stops.
         caughtUp.wait(lock, [&] { return acknowledged == batch || stopped; });
         if (stopped) {
            return;
         }
      }
   });

   std::mt19937 random(11);
   ClientView view;
   std::string version;
   int answers = 0;
   int nudges = 0;
   // behind counts answers since the mark arrived in which the view still differs from the server.
   for (int batch = 0, behind = 0; batch < Batches;) {
      const Ref<PC::UpdateSet> answer = collector->WaitForUpdates(version);
      ++answers;
      // One answer in four is dropped. version stays the same, so the next poll repeats it.
      if (random() % 4 == 0) {
         continue; // lost on the way: ask again with the version the client has
      }
      view.Apply(*answer);
      version = answer->GetVersion();
      // operator[] creates an empty entry when root is not yet known, hence the count check.
      const Properties& root = view.filters[filters[0].first->GetId()]["root"];
      if (root.count("name") == 0 || root.at("name") != "\"batch-" + std::to_string(batch) + "\"") {
         continue;
      }
      // The writer waits: the server's state stands still. Changes the answer with the mark did
      // not have yet are on their way.
      bool same = true;
      for (const auto& filter : filters) {
         // A fresh retrieval of each spec is the server's state, and the view must equal it for
         // every filter.
         same &= view.filters[filter.first->GetId()] == ToObjects(collector->RetrieveContents(filter.second.Get()).Get());
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (same) {
         // Acknowledges the batch, then moves on to expect the next batch's mark.
         acknowledged = batch++;
         behind = 0;
      } else if (++behind > 3) {
         ADD_FAILURE() << "the client's view stays behind the server's state after batch " << batch;
         stopped = true;
         break;
      } else {
         // A change in the filter's reach, so that the next answer comes even if nothing is on its way.
         inventory.ds4->Set("capacity", Orrery::Box<int64_t>(++nudges).Get());
      }
      // Wakes the writer, which checks its condition again.
      caughtUp.notify_all();
   }
   writer.join();
   // Each batch needs at least one answer, and the test expects more than that.
   EXPECT_GT(answers, Batches);
   std::cout << answers << " answers, " << nudges << " nudges\n";
}

} // namespace
