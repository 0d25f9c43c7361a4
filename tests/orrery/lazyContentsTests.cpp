// RetrieveContents read lazily: the answer written item by item is the answer made whole, and every
// caller in the process still gets an array.

#include "collectorInventory.h"

#include <orrery/lazyArray.h>
#include <orrery/method.h>
#include <orrery/soap.h>

#include <functional>

namespace {

using namespace CollectorTest;
using Orrery::LazyArray;

// This namespace is given to SerializeResponse in Write; Read parses without it.
constexpr const char* Ns = "urn:pcTest";

// Each test builds its own Inventory, but the cases inside one test share it, so a change made by
// one case stays for the cases after it.
class LazyContentsTest : public ::testing::Test {
protected:
   static Ref<DataArray> SpecSet(const std::vector<Ref<PC::FilterSpec>>& specs)
   {
      // Wraps the specs in a FilterSpec array, the argument form RetrieveContents takes.
      Ref<DataArray> set(new DataArray(PC::FilterSpec::StaticType()));
      for (const Ref<PC::FilterSpec>& spec : specs) {
         set->Append(spec.Get());
      }
      return set;
   }

   static std::string Write(const Any* answer)
   {
      // Serialises either a LazyArray or a DataArray as a RetrieveContents response, so the two
      // can be compared byte for byte.
      return Orrery::Soap::SerializeResponse(Ns, PC::RetrieveContentsMethod(), answer);
   }

   static Objects Read(const std::string& body)
   {
      const Ref<Any> answer = Orrery::Soap::ParseResponse(body, PC::RetrieveContentsMethod());
      // The parsed answer is treated as a DataArray, and ToObjects turns it into values that
      // compare with ==.
      return ToObjects(dynamic_cast<const DataArray*>(answer.Get()));
   }

   const Types& t = GetTypes();
   Inventory inventory;
};

TEST_F(LazyContentsTest, TheAnswerWrittenItemByItemIsTheAnswerMadeWhole)
{
   struct Case {
      const char* what;
      std::vector<Ref<PC::FilterSpec>> specs;
      // Runs after RetrieveContentsLazily has walked the inventory and before the answer is
      // materialised or written; when it is null, nothing happens in between.
      std::function<void()> betweenWalkAndWrite;
      Objects objects;
   };
   // In the second case flaky is broken on both objects and config.guestName is set only on vm-1,
   // so flaky is absent everywhere and vm-2 shows only name. In the third case vm-2 is
   // unregistered after the walk and still appears.
   const Case cases[] = {
      {"objects that several specs select, each with paths of its own",
       {Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}),
        Spec({Props(t.vm, {"runtime.powerState", "name"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())}),
        Spec({Props(t.entity, {"name"})}, {Start(inventory.vms1.Get(), true, FolderWalk())})},
       nullptr,
       {{"vm-1", {{"name", "\"vm-1\""}, {"runtime.powerState", "\"poweredOn\""}}},
        {"vm-2", {{"name", "\"vm-2\""}, {"runtime.powerState", "\"poweredOff\""}}},
        {"vm-3", {{"name", "\"vm-3\""}}},
        {"vms-1a", {{"name", "\"vms-1a\""}}}}},
      {"properties that cannot be read, and one that is unset",
       {Spec({Props(t.vm, {"name", "flaky", "config.guestName"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())})},
       [&] { inventory.vm1->Break("flaky", true); inventory.vm2->Break("flaky", false); },
       {{"vm-1", {{"name", "\"vm-1\""}, {"config.guestName", "\"linux\""}}}, {"vm-2", {{"name", "\"vm-2\""}}}}},
      {"an object deleted between the walk and the write is read as it stands",
       {Spec({Props(t.vm, {"name"})}, {Start(inventory.vms1.Get(), true, FolderWalk())})},
       [&] { inventory.server.UnregisterObject(inventory.vm2.Get()); },
       {{"vm-1", {{"name", "\"vm-1\""}}}, {"vm-2", {{"name", "\"vm-2\""}}}, {"vm-3", {{"name", "\"vm-3\""}}}}},
      {"no object selected",
       {Spec({Props(t.cluster, {"name"})}, {Start(inventory.stores1.Get(), false, FolderWalk())})},
       nullptr,
       {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Ref<LazyArray> lazy = inventory.collector->RetrieveContentsLazily(SpecSet(c.specs).Get());
      if (c.betweenWalkAndWrite) {
         c.betweenWalkAndWrite();
      }
      // Materialising first and writing second makes two separate passes over the lazy answer, and
      // the two passes must agree.
      const Ref<DataArray> whole = lazy->ToDataArray();
      const std::string streamed = Write(lazy.Get());
      EXPECT_EQ(streamed, Write(whole.Get())) << "the same bytes, in the same order";
      // Reading the streamed bytes back and converting the whole array must both give the expected
      // objects.
      EXPECT_EQ(Read(streamed), c.objects);
      EXPECT_EQ(ToObjects(whole.Get()), c.objects);
   }
}

TEST_F(LazyContentsTest, PropertiesAreReadWhenTheAnswerIsGoneThroughNotWhenTheObjectsAreReached)
{
   const auto spec = Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())});
   const Ref<LazyArray> lazy = inventory.collector->RetrieveContentsLazily(SpecSet({spec}).Get());
   // The rename happens after the walk, and the written answer shows the new name, so properties
   // are read while the answer is written.
   inventory.vm1->SetText("name", "renamed");
   EXPECT_EQ(Read(Write(lazy.Get())), (Objects{{"vm-1", {{"name", "\"renamed\""}}}}));
   inventory.vm1->SetText("name", "again");
   EXPECT_EQ(ToObjects(lazy->ToDataArray().Get()), (Objects{{"vm-1", {{"name", "\"again\""}}}}))
      << "every pass reads anew";
}

TEST_F(LazyContentsTest, ABadSpecFailsBeforeAnyAnswerIsHandedOut)
{
   Ref<Node> unserved(new Node(t.vm, "vm-unserved"));
   const auto good = Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())});
   const auto bad = Spec({Props(t.vm, {"name"})}, {Start(unserved.Get())});
   // The unserved node is never registered with the server, so its spec fails at the call itself,
   // before any LazyArray exists, even though a good spec comes first.
   EXPECT_THROW(inventory.collector->RetrieveContentsLazily(SpecSet({good, bad}).Get()),
                Orrery::Fault::ManagedObjectNotFound::Exception);
}

TEST_F(LazyContentsTest, InProcessCallersGetAnArrayAndTheWireTheLazyAnswer)
{
   const auto spec = Spec({Props(t.vm, {"name"})}, {Start(inventory.vms1.Get(), true, FolderWalk())});
   Ref<Orrery::Activation> call(new Orrery::Activation(nullptr));
   // Materialise hands in-process callers a DataArray, while Keep leaves the LazyArray for
   // writing; both must write the same objects.
   for (const auto lazy : {Orrery::LazyResult::Materialise, Orrery::LazyResult::Keep}) {
      Orrery::Arguments args{SpecSet({spec})};
      const Ref<Any> answer =
         Orrery::Dispatch(inventory.server, *call, "propertyCollector", PC::RetrieveContentsMethod(), args, lazy);
      const auto* array = dynamic_cast<const DataArray*>(answer.Get());
      EXPECT_EQ(array != nullptr, lazy == Orrery::LazyResult::Materialise);
      EXPECT_EQ(dynamic_cast<const LazyArray*>(answer.Get()) != nullptr, lazy == Orrery::LazyResult::Keep);
      EXPECT_EQ(Ids(Read(Write(answer.Get()))), (std::set<std::string>{"vm-1", "vm-2", "vm-3"}));
   }
   // A local stub's RetrieveContents also returns a plain array.
   EXPECT_EQ(Ids(ToObjects(inventory.Collector()->RetrieveContents(spec.Get()).Get())),
             (std::set<std::string>{"vm-1", "vm-2", "vm-3"}))
      << "through a local stub";
}

} // namespace
