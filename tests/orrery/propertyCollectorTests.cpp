// RetrieveContents: selection by object, traversal and selection specs, property specs, faults.

#include "collectorInventory.h"

#include <orrery/method.h>

namespace {

using namespace CollectorTest;

// Checks the property collector's RetrieveContents against a test inventory. Each fixture test
// builds a filter spec from property specs and starting objects with their traversal selections,
// calls the collector, and compares either the contents, flattened by ToObjects into ids mapped to
// property texts, or the fault thrown. The fixture holds the type table, a fresh Inventory and a
// collector taken from that inventory, and Retrieve chains the call and the flattening. Two tests
// outside the fixture check that the wire types, methods and enum values are in the type registry,
// and that managed types list their fields with the base type's first.
class RetrieveContentsTest : public ::testing::Test {
protected:
   // Flattening makes comparisons independent of item order and object class. Tests that count
   // items or read missing sets call RetrieveContents directly, because flattening hides both.
   Objects Retrieve(const Ref<PC::FilterSpec>& spec) { return ToObjects(collector->RetrieveContents(spec.Get()).Get()); }

   const Types& t = GetTypes();
   // Declared before collector on purpose: members are initialised in declaration order, and
   // collector is taken from inventory.
   Inventory inventory;
   Ref<PC> collector = inventory.Collector();
};

TEST_F(RetrieveContentsTest, TheHostsOfAVirtualMachinesCluster)
{
   // vm -> runtime.host -> parent (the cluster) -> host; only the last step selects.
   const Selections clusterHosts = {Traverse("clusterHosts", t.cluster, "host", false)};
   const Selections hostCluster = {Traverse("hostCluster", t.host, "parent", true, clusterHosts)};
   // The starting vm is skipped as well. Only hosts have a property spec, so objects of other
   // types on the path could not show anyway.
   const auto spec = Spec({Props(t.host, {"name"})},
                          {Start(inventory.vm1.Get(), true, {Traverse("vmHost", t.vm, "runtime.host", true, hostCluster)})});

   const Objects objects = Retrieve(spec);
   // Both hosts come, not only the host vm-1 runs on, because the last step reads every host of
   // the cluster.
   EXPECT_EQ(objects, (Objects{{"host-1", {{"name", "\"host-1\""}}}, {"host-2", {{"name", "\"host-2\""}}}}));
}

TEST_F(RetrieveContentsTest, EveryDatastoreThroughNestedFolders)
{
   const auto spec = Spec({Props(t.datastore, {"name"})}, {Start(inventory.root.Get(), false, FolderWalk())});
   EXPECT_EQ(Ids(Retrieve(spec)), (std::set<std::string>{"ds-1", "ds-2", "ds-3", "ds-4"}))
      << "folders are reached too, but no property spec takes them";
}

// The selection names lead back to the traversal itself (folders in folders): every object is
// visited once, and the walk ends.
TEST_F(RetrieveContentsTest, RecursionByNameReachesEveryFolderOnce)
{
   // A spec on the entity type takes every derived type reached, so folders and datacenters come
   // as well as datastores.
   const auto spec = Spec({Props(t.entity, {"name"})}, {Start(inventory.root.Get(), false, FolderWalk())});
   const Ref<DataArray> contents = collector->RetrieveContents(spec.Get());
   // Twelve contents for twelve distinct ids. Even though the walk keeps naming itself, no object
   // is reported twice.
   EXPECT_EQ(contents->GetLength(), 12u);
   EXPECT_EQ(Ids(ToObjects(contents.Get())),
             (std::set<std::string>{"root", "dc-1", "group-1", "dc-2", "stores-1", "stores-1a", "stores-1b", "stores-2",
                                    "ds-1", "ds-2", "ds-3", "ds-4"}))
      << "a datacenter's host and VM folders are not on this walk";
}

TEST_F(RetrieveContentsTest, SkipFlagsLeaveObjectsOutButStillWalkThrough)
{
   struct Case {
      const char* what;
      bool skipStart;
      bool skipChildren;
      std::set<std::string> ids;
   };
   // The first row gives the tree under stores-1: stores-1 holds ds-1 and stores-1a, stores-1a
   // holds ds-2 and stores-1b, and stores-1b holds ds-3. The start-skipped row keeps everything
   // below, so a skipped object is still walked through.
   const Case cases[] = {
      {"nothing skipped", false, false, {"stores-1", "ds-1", "stores-1a", "ds-2", "stores-1b", "ds-3"}},
      {"start skipped", true, false, {"ds-1", "stores-1a", "ds-2", "stores-1b", "ds-3"}},
      {"children skipped", false, true, {"stores-1"}},
      {"all skipped", true, true, {}},
   };
   for (const Case& c : cases) {
      // The fourth argument is this traversal's skip flag, and it covers every object the
      // traversal reaches. Naming itself in its selection set makes the traversal recurse down
      // each folder level.
      const Selections walk = {Traverse("down", t.folder, "childEntity", c.skipChildren, {ByName("down")})};
      const auto spec = Spec({Props(t.entity, {"name"})}, {Start(inventory.stores1.Get(), c.skipStart, walk)});
      EXPECT_EQ(Ids(Retrieve(spec)), c.ids) << c.what;
   }
}

TEST_F(RetrieveContentsTest, PropertySpecsTakeObjectsByTypeIncludingDerivedOnes)
{
   // ds-1 matches both specs. Its properties from both are merged into one content, and the paths
   // are listed in sorted order.
   const auto spec = Spec({Props(t.datastore, {"capacity"}), Props(t.entity, {"name"})},
                          {Start(inventory.stores1.Get(), false, FolderWalk())});
   const Objects objects = Retrieve(spec);
   EXPECT_EQ(objects.at("ds-1"), (Properties{{"capacity", "100"}, {"name", "\"ds-1\""}}));
   EXPECT_EQ(objects.at("ds-2"), (Properties{{"name", "\"ds-2\""}})) << "unset capacity is left out";
   // stores-1a is a folder, so only the entity spec applies to it.
   EXPECT_EQ(objects.at("stores-1a"), (Properties{{"name", "\"stores-1a\""}}));
}

TEST_F(RetrieveContentsTest, AllGivesEveryDeclaredPropertyThatHasAValue)
{
   // Passing an empty path list with the third argument set asks for all properties. Starts
   // without selections take only the objects themselves.
   const auto spec = Spec({Props(t.vm, {}, true)}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())});
   const Objects objects = Retrieve(spec);
   std::set<std::string> names;
   for (const auto& property : objects.at("vm-1")) {
      names.insert(property.first);
   }
   EXPECT_EQ(names, (std::set<std::string>{"name", "parent", "config", "runtime", "datastore"}))
      << "the base type's properties too; flaky has no value";
   // vm-2 has no config, so under all that property is left out rather than reported empty.
   EXPECT_EQ(objects.at("vm-2").count("config"), 0u);
}

TEST_F(RetrieveContentsTest, NestedPathsReadInsideDataObjects)
{
   // Every requested path must resolve for vm-1. vm-2 has no config, so both config paths are
   // absent for it.
   const auto spec = Spec({Props(t.vm, {"config.files.vmPathName", "runtime.powerState", "config.files.logDirectory"})},
                          {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())});
   const Objects objects = Retrieve(spec);
   EXPECT_EQ(objects.at("vm-1"),
             (Properties{{"config.files.vmPathName", "\"[ds-1] vm-1/vm-1.cfg\""}, {"runtime.powerState", "\"poweredOn\""}}));
   EXPECT_EQ(objects.at("vm-2"), (Properties{{"runtime.powerState", "\"poweredOff\""}}))
      << "a path through an unset data object is unset, not invalid";
}

TEST_F(RetrieveContentsTest, APathThatNamesNothingTheTypeDeclaresIsAnInvalidProperty)
{
   // Each path is rejected for a different reason: an unknown name; an unknown name or an extra
   // step below a leaf; a step through the datastore references; the text name, which has no
   // members; or an empty path or empty segment.
   for (const char* path : {"nothing", "config.nothing", "config.files.vmPathName.more", "datastore.name", "", "config.",
                            ".config", "name.length"}) {
      // Pairing each bad path with the valid name shows that one bad path faults the whole call.
      const auto spec = Spec({Props(t.vm, {"name", path})}, {Start(inventory.vm1.Get())});
      try {
         collector->RetrieveContents(spec.Get());
         ADD_FAILURE() << "no fault for '" << path << "'";
      } catch (const Orrery::Fault::InvalidProperty::Exception& e) {
         // The fault carries the path exactly as given, including the empty one.
         EXPECT_EQ(e.GetFault()->GetName(), path);
      }
   }
   // Folders declare name, parent and childEntity, so the traversal path children is rejected in
   // the same way.
   const auto traversal = Spec({Props(t.entity, {"name"})},
                               {Start(inventory.root.Get(), false, {Traverse("bad", t.folder, "children", false)})});
   EXPECT_THROW(collector->RetrieveContents(traversal.Get()), Orrery::Fault::InvalidProperty::Exception)
      << "traversal paths are checked too";
}

TEST_F(RetrieveContentsTest, UnknownTypesAndSelectionNamesAreInvalidArguments)
{
   struct Case {
      const char* what;
      Ref<PC::FilterSpec> spec;
      const char* argument;
   };
   const Case cases[] = {
      {"property spec type",
       Spec({Ref<PC::PropertySpec>(new PC::PropertySpec("pcTest.NoSuchType", {"name"}))}, {Start(inventory.root.Get())}),
       "type"},
      {"data type as managed type",
       Spec({Ref<PC::PropertySpec>(new PC::PropertySpec("pcTest.VmConfig", {}))}, {Start(inventory.root.Get())}), "type"},
      {"traversal type",
       Spec({Props(t.entity, {"name"})},
            {Start(inventory.root.Get(), false,
                   {Ref<PC::SelectionSpec>(new PC::TraversalSpec("x", "pcTest.NoSuchType", "name", false))})}),
       "type"},
      {"selection name",
       Spec({Props(t.entity, {"name"})},
            {Start(inventory.root.Get(), false, {Traverse("down", t.folder, "childEntity", false, {ByName("up")})})}),
       "selectSet"},
   };
   for (const Case& c : cases) {
      try {
         collector->RetrieveContents(c.spec.Get());
         ADD_FAILURE() << "no fault for " << c.what;
      } catch (const Orrery::Fault::InvalidArgument::Exception& e) {
         // Unknown or wrong type names report type, whether they come from a property spec or a
         // traversal. The name up matches no traversal in the spec, so it reports selectSet.
         EXPECT_EQ(e.GetFault()->GetInvalidProperty(), c.argument) << c.what;
      }
   }
}

TEST_F(RetrieveContentsTest, AStartingObjectThatIsNotServedIsNamedInTheFault)
{
   Ref<MoRef> gone(new MoRef("pcTest.Vm", "vm-gone"));
   const auto spec = Spec({Props(t.vm, {"name"})},
                          {Start(inventory.vm1.Get()), Ref<PC::ObjectSpec>(new PC::ObjectSpec(gone.Get()))});
   try {
      collector->RetrieveContents(spec.Get());
      FAIL() << "no fault";
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      // Asserted first so that the id check never dereferences null.
      ASSERT_NE(e.GetFault()->GetObj(), nullptr);
      EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "vm-gone");
   }
}

TEST_F(RetrieveContentsTest, AReferenceToAnObjectThatIsNotServedIsPassedOver)
{
   // root's folders still refer to ds-2. The walk passes over that reference instead of faulting.
   inventory.server.UnregisterObject(inventory.ds2.Get());
   const auto spec = Spec({Props(t.datastore, {"name"})}, {Start(inventory.root.Get(), false, FolderWalk())});
   EXPECT_EQ(Ids(Retrieve(spec)), (std::set<std::string>{"ds-1", "ds-3", "ds-4"}));
}

TEST_F(RetrieveContentsTest, AReadThatThrowsIsAMissingPropertyWithItsFault)
{
   struct Case {
      bool fault;
      const Type* faultType;
   };
   // The flag passed to Break pairs with the fault type expected in the missing entry: true goes
   // with NotImplemented, false with SystemError.
   for (const Case& c : {Case{true, &Orrery::Fault::NotImplemented::StaticType()},
                         Case{false, &Orrery::Fault::SystemError::StaticType()}}) {
      inventory.vm1->Break("flaky", c.fault);
      const auto spec = Spec({Props(t.vm, {"name", "flaky"})}, {Start(inventory.vm1.Get())});
      const Ref<DataArray> contents = collector->RetrieveContents(spec.Get());
      ASSERT_EQ(contents->GetLength(), 1u);
      // Each item of the returned array is an ObjectContent, so the cast lets the test read the
      // missing set, which ToObjects would hide.
      auto* content = static_cast<PC::ObjectContent*>(contents->GetItem(0));
      EXPECT_NE(content->FindProperty("name"), nullptr) << "the other properties still come";
      const auto missing = Orrery::Core::ItemsOf<PC::MissingProperty>(content->GetMissingSet());
      ASSERT_EQ(missing.size(), 1u);
      EXPECT_EQ(missing[0]->GetPath(), "flaky");
      ASSERT_NE(missing[0]->GetFault(), nullptr);
      EXPECT_EQ(&missing[0]->GetFault()->GetType(), c.faultType);
      // Whichever type wraps it, the fault message keeps the reader's own text.
      EXPECT_NE(missing[0]->GetFault()->GetFaultMessage().find("cannot read flaky"), std::string::npos);
   }
}

TEST_F(RetrieveContentsTest, ATypeThatDeclaresNoPropertiesIsReadAsItComes)
{
   Ref<Node> gadget = inventory.Add(t.gadget, "gadget-1");
   gadget->SetText("color", "red");
   // With nothing declared, paths are not checked. Stored values are read as they are, and size,
   // never set, is simply absent.
   const auto spec = Spec({Props(t.gadget, {"color", "size", "name"})}, {Start(gadget.Get())});
   EXPECT_EQ(Retrieve(spec), (Objects{{"gadget-1", {{"color", "\"red\""}, {"name", "\"gadget-1\""}}}}));
   const auto all = Spec({Props(t.gadget, {}, true)}, {Start(gadget.Get())});
   // All expands to the declared properties, and there are none. The object still comes, with no
   // properties.
   EXPECT_EQ(Retrieve(all), (Objects{{"gadget-1", {}}})) << "all of nothing declared is nothing";
}

TEST_F(RetrieveContentsTest, AnObjectThatTwoSpecsSelectIsOneContent)
{
   // Two filter specs in one call, and vm-1 is a starting object in both.
   Ref<DataArray> specs(new DataArray(PC::FilterSpec::StaticType()));
   specs->Append(Spec({Props(t.vm, {"name"})}, {Start(inventory.vm1.Get())}).Get());
   specs->Append(Spec({Props(t.vm, {"runtime.powerState", "name"})}, {Start(inventory.vm1.Get()), Start(inventory.vm2.Get())}).Get());
   const Ref<DataArray> contents = collector->RetrieveContents(specs.Get());
   // Two contents, one per object, even though three object specs were given.
   EXPECT_EQ(contents->GetLength(), 2u);
   EXPECT_EQ(ToObjects(contents.Get()),
             (Objects{{"vm-1", {{"name", "\"vm-1\""}, {"runtime.powerState", "\"poweredOn\""}}},
                      {"vm-2", {{"name", "\"vm-2\""}, {"runtime.powerState", "\"poweredOff\""}}}}));
   const auto* vm1 = static_cast<PC::ObjectContent*>(contents->GetItem(0));
   // Both specs ask for vm-1's name, and it is counted once in the merged property set.
   EXPECT_EQ(vm1->GetPropSet()->GetLength(), 2u) << "name once";
}

TEST_F(RetrieveContentsTest, NoSelectedObjectGivesAnEmptyArray)
{
   // The walk under stores-1 reaches no cluster, so nothing is selected.
   const auto spec = Spec({Props(t.cluster, {"name"})}, {Start(inventory.stores1.Get(), false, FolderWalk())});
   const Ref<DataArray> contents = collector->RetrieveContents(spec.Get());
   // An empty result is still an array, never null.
   ASSERT_TRUE(contents);
   EXPECT_EQ(contents->GetLength(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Registry entries that the wire relies on

TEST(PropertyCollectorTypesTest, TypesAndMethodsAreRegisteredUnderTheirWireNames)
{
   // These are the names used on the wire, looked up in the type registry.
   for (const char* name : {"SelectionSpec", "TraversalSpec", "PropertySpec", "ObjectSpec", "PropertyFilterSpec",
                            "DynamicProperty", "MissingProperty", "ObjectContent", "PropertyChange", "ObjectUpdate",
                            "MissingObject", "PropertyFilterUpdate", "UpdateSet", "ObjectUpdateKind",
                            "PropertyChangeOp", "PropertyCollector", "PropertyFilter"}) {
      EXPECT_NE(Type::Find(name), nullptr) << name;
   }
   const Type& collectorType = PC::StaticType();
   for (const char* method : {"RetrieveContents", "CreateFilter", "WaitForUpdates", "CancelWaitForUpdates"}) {
      EXPECT_NE(Orrery::FindMethod(collectorType, method), nullptr) << method;
   }
   EXPECT_NE(Orrery::FindMethod(PC::Filter::StaticType(), "DestroyPropertyFilter"), nullptr);
   // Data made by the registry's factories is of the classes the collector reads.
   EXPECT_NE(dynamic_cast<PC::TraversalSpec*>(Type::Find("TraversalSpec")->CreateInstance().Get()), nullptr);
   EXPECT_NE(dynamic_cast<PC::UpdateSet*>(Type::Find("UpdateSet")->CreateInstance().Get()), nullptr);
   // The order of enum values is checked, not only that the values are present.
   EXPECT_EQ(PC::ObjectUpdate::KindType().GetEnumValues(), (std::vector<std::string>{"modify", "enter", "leave"}));
   EXPECT_EQ(PC::Change::OpType().GetEnumValues(),
             (std::vector<std::string>{"add", "remove", "assign", "indirectRemove"}));
}

TEST(PropertyCollectorTypesTest, ManagedTypesListTheirPropertiesBaseFirst)
{
   const Types& t = GetTypes();
   std::vector<std::string> names;
   // Folder's fields come as name and parent from its base type, followed by its own childEntity.
   for (const Orrery::FieldInfo& property : t.folder.GetFields()) {
      names.push_back(property.name);
   }
   EXPECT_EQ(names, (std::vector<std::string>{"name", "parent", "childEntity"}));
   EXPECT_TRUE(t.gadget.GetFields().empty());
}

} // namespace
