/*
 * Builds a served test inventory for the property collector: data and managed types, nodes whose
 * properties tests set, break and mend, and an Inventory that registers every node and the
 * collector on its own AdapterServer. Tests send filter specs made by the builders through a
 * per-session stub and read the answers back as maps of object id to property text. ClientView
 * replays successive update sets the way a client would. PollingTest ties these together and can
 * start a poll on another thread, returning only once the collector has counted it.
 */
#pragma once
// A small inventory of served objects for the property collector's tests: folders nesting folders,
// datacenters, a cluster, hosts, virtual machines with nested configuration data and datastores,
// served on a server of the test's own with a collector and per-session stub adapters.

#include <orrery/core/propertyCollector.h>
#include <orrery/core/propertyCollectorImpl.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>
#include <orrery/managedObject.h>
#include <orrery/stubAdapter.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace CollectorTest {

using Basalt::Ref;
using Orrery::Any;
using Orrery::DataArray;
using Orrery::MoRef;
using Orrery::Type;
using PC = Orrery::Core::PropertyCollector;

// Shorthands for the field types used in the type definitions below.
inline const Type& TextType()
{
   return Orrery::Boxed<std::string>::StaticType();
}

inline const Type& RefType()
{
   return MoRef::StaticType();
}

inline const Type& RefArray()
{
   return Type::ArrayOf(MoRef::StaticType());
}

// Data types: a virtual machine's configuration holds its files; its runtime names its host.
class VmFiles : public Orrery::DataObject {
public:
   VmFiles() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      // The function-local static defines the type once, on the first call; the lambda builds an
      // empty VmFiles when the type system needs a new instance.
      static const Type& type = Type::DefineData(
         "pcTest.VmFiles", &DataObject::StaticType(),
         {{"vmPathName", &TextType(), true}, {"logDirectory", &TextType(), true}}, [] { return Ref<DataObject>(new VmFiles); });
      return type;
   }
};

class VmConfig : public Orrery::DataObject {
public:
   VmConfig() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      // Its "files" field is typed by VmFiles, so defining VmConfig defines VmFiles first through
      // that StaticType call.
      static const Type& type = Type::DefineData(
         "pcTest.VmConfig", &DataObject::StaticType(),
         {{"guestName", &TextType(), true}, {"files", &VmFiles::StaticType(), true}},
         [] { return Ref<DataObject>(new VmConfig); });
      return type;
   }
};

class VmRuntime : public Orrery::DataObject {
public:
   VmRuntime() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      // The "host" field holds a MoRef, which ties a virtual machine's runtime data to a host
      // node.
      static const Type& type = Type::DefineData(
         "pcTest.VmRuntime", &DataObject::StaticType(),
         {{"host", &RefType(), true}, {"powerState", &TextType(), true}}, [] { return Ref<DataObject>(new VmRuntime); });
      return type;
   }
};

// Members are initialised in declaration order and the later ones name entity as their base, so
// entity must stay first.
struct Types {
   const Type& entity = Type::DefineManaged("pcTest.Entity", nullptr, {{"name", &TextType(), true}, {"parent", &RefType(), true}});
   const Type& folder = Type::DefineManaged("pcTest.Folder", &entity, {{"childEntity", &RefArray(), true}});
   const Type& datacenter = Type::DefineManaged(
      "pcTest.Datacenter", &entity,
      {{"vmFolder", &RefType(), true}, {"hostFolder", &RefType(), true}, {"datastoreFolder", &RefType(), true}});
   const Type& cluster = Type::DefineManaged("pcTest.Cluster", &entity, {{"host", &RefArray(), true}});
   const Type& host = Type::DefineManaged("pcTest.Host", &entity, {{"vm", &RefArray(), true}});
   const Type& vm = Type::DefineManaged("pcTest.Vm", &entity,
                                        {{"config", &VmConfig::StaticType(), true},
                                         {"runtime", &VmRuntime::StaticType(), true},
                                         {"datastore", &RefArray(), true},
                                         {"flaky", &TextType(), true}});
   const Type& datastore = Type::DefineManaged("pcTest.Datastore", &entity, {{"capacity", &Orrery::Boxed<int64_t>::StaticType(), true}});
   // A type that declares no properties: its objects are read as they come.
   const Type& gadget = Type::DefineManaged("pcTest.Gadget", nullptr);
};

inline const Types& GetTypes()
{
   // A single instance is built on the first call, so each type name is defined once per process.
   static const Types types;
   return types;
}

// A served object whose properties are whatever the test sets, within what its type declares (a
// gadget takes anything). Values are replaced, never changed in place, as providers must.
class Node : public Orrery::ManagedObjectImpl, public Basalt::ObjectImpl {
public:
   // The type is held by reference and must outlive the node; the id given here is the one
   // registered on the server.
   Node(const Type& type, std::string id) : ManagedObjectImpl(std::move(id)), _type(type) {}

   const Type& GetType() const override { return _type; }

   // Sets top-level property name and records the change at recorded (name by default).
   void Set(const std::string& name, Any* value, const std::string& recorded = std::string())
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _values[name] = value;
      }
      // The lock is released before the change is recorded. Tests can pass a nested path, such as
      // "config.guestName", while storing the whole top-level value.
      _RecordAssign(recorded.empty() ? name : recorded);
   }
   void SetText(const std::string& name, const std::string& value) { Set(name, Orrery::Box(value).Get()); }
   void SetRefs(const std::string& name, const std::vector<Ref<Node>>& nodes)
   {
      // The array is built fresh in the given order, so an empty list stores an empty array, not a
      // null.
      Ref<DataArray> refs(new DataArray(MoRef::StaticType()));
      for (const Ref<Node>& node : nodes) {
         refs->Append(node->_GetRef());
      }
      Set(name, refs.Get());
   }
   // Reads of name throw: a fault when fault is true, else a plain exception.
   void Break(const std::string& name, bool fault)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _broken[name] = fault;
   }
   void Mend(const std::string& name)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _broken.erase(name);
   }

protected:
   // A broken name throws before the stored value is looked at, even if one is set. A set name
   // returns its value. An unset name returns null and reports true only if the type declares it.
   // So vm-2's unset "config" reads as true with a null value, while any unset name on a gadget
   // reads as false.
   bool _ReadProperty(const std::string& name, Ref<Any>& value) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (auto broken = _broken.find(name); broken != _broken.end()) {
         if (broken->second) {
            Orrery::ThrowFault<Orrery::Fault::NotImplemented>("cannot read " + name);
         }
         throw std::runtime_error("cannot read " + name);
      }
      auto it = _values.find(name);
      if (it != _values.end()) {
         value = it->second;
         return true;
      }
      value.Reset();
      return _type.FindField(name) >= 0;
   }

private:
   const Type& _type;
   std::mutex _mutex;
   std::map<std::string, Ref<Any>> _values;
   std::map<std::string, bool> _broken;
};

// logDirectory is left unset, so it reads as null.
inline Ref<VmConfig> MakeConfig(const std::string& guestName, const std::string& vmPathName)
{
   Ref<VmFiles> files(new VmFiles);
   files->SetField("vmPathName", Orrery::Box(vmPathName).Get());
   Ref<VmConfig> config(new VmConfig);
   config->SetField("guestName", Orrery::Box(guestName).Get());
   config->SetField("files", files.Get());
   return config;
}

inline Ref<VmRuntime> MakeRuntime(Node* host, const std::string& powerState)
{
   Ref<VmRuntime> runtime(new VmRuntime);
   // A null host stores a null reference in "host".
   runtime->SetField("host", host != nullptr ? host->_GetRef() : nullptr);
   runtime->SetField("powerState", Orrery::Box(powerState).Get());
   return runtime;
}

// root
// +- dc-1: hostFolder hosts-1 [cluster-1 [host-1, host-2], host-3]
// |        vmFolder vms-1 [vm-1 (host-1), vm-2 (host-3), vms-1a [vm-3 (host-2)]]
// |        datastoreFolder stores-1 [ds-1, stores-1a [ds-2, stores-1b [ds-3]]]
// +- group-1 [dc-2: datastoreFolder stores-2 [ds-4]]
class Inventory {
public:
   // All nodes are registered first, then linked, then the collector is created and registered
   // last. vm-2 gets no config, and only ds-1 gets a capacity.
   Inventory()
   {
      const Types& t = GetTypes();
      root = Add(t.folder, "root");
      dc1 = Add(t.datacenter, "dc-1");
      group1 = Add(t.folder, "group-1");
      dc2 = Add(t.datacenter, "dc-2");
      hosts1 = Add(t.folder, "hosts-1");
      cluster1 = Add(t.cluster, "cluster-1");
      host1 = Add(t.host, "host-1");
      host2 = Add(t.host, "host-2");
      host3 = Add(t.host, "host-3");
      vms1 = Add(t.folder, "vms-1");
      vms1a = Add(t.folder, "vms-1a");
      vm1 = Add(t.vm, "vm-1");
      vm2 = Add(t.vm, "vm-2");
      vm3 = Add(t.vm, "vm-3");
      stores1 = Add(t.folder, "stores-1");
      stores1a = Add(t.folder, "stores-1a");
      stores1b = Add(t.folder, "stores-1b");
      stores2 = Add(t.folder, "stores-2");
      ds1 = Add(t.datastore, "ds-1");
      ds2 = Add(t.datastore, "ds-2");
      ds3 = Add(t.datastore, "ds-3");
      ds4 = Add(t.datastore, "ds-4");

      Children(root, {dc1, group1});
      Children(group1, {dc2});
      // The datacenter folders are set directly rather than through Children, so hosts-1, vms-1
      // and stores-1 get no "parent"; neither does stores-2.
      dc1->Set("hostFolder", hosts1->_GetRef());
      dc1->Set("vmFolder", vms1->_GetRef());
      dc1->Set("datastoreFolder", stores1->_GetRef());
      dc2->Set("datastoreFolder", stores2->_GetRef());
      Children(hosts1, {cluster1, host3});
      cluster1->SetRefs("host", {host1, host2});
      // host-1 and host-2 get the cluster as parent; host-3's parent is hosts-1, set through
      // Children.
      for (Node* host : {host1.Get(), host2.Get()}) {
         host->Set("parent", cluster1->_GetRef());
      }
      Children(vms1, {vm1, vm2, vms1a});
      Children(vms1a, {vm3});
      Children(stores1, {ds1, stores1a});
      Children(stores1a, {ds2, stores1b});
      Children(stores1b, {ds3});
      Children(stores2, {ds4});

      vm1->Set("config", MakeConfig("linux", "[ds-1] vm-1/vm-1.cfg").Get());
      vm1->Set("runtime", MakeRuntime(host1.Get(), "poweredOn").Get());
      vm1->SetRefs("datastore", {ds1});
      vm2->Set("runtime", MakeRuntime(host3.Get(), "poweredOff").Get());
      vm3->Set("config", MakeConfig("windows", "[ds-2] vm-3/vm-3.cfg").Get());
      vm3->Set("runtime", MakeRuntime(host2.Get(), "poweredOn").Get());
      ds1->Set("capacity", Orrery::Box<int64_t>(100).Get());

      collector = new Orrery::Core::PropertyCollectorImpl(&server, "propertyCollector");
      server.RegisterObject(collector.Get());
   }

   ~Inventory()
   {
      // The collector is shut down and unregistered before the nodes it may be watching.
      collector->Shutdown();
      server.UnregisterObject(collector.Get());
      for (const Ref<Node>& node : nodes) {
         Ref<Orrery::ManagedObject> served;
         // A node is unregistered only while this same object is served under its id, so a test
         // that has unregistered it or served another object under that id is left alone.
         if (server.LookupObject(node->GetMoId(), served) && served.Get() == node.Get()) {
            server.UnregisterObject(node.Get());
         }
      }
   }

   // Every node is named after its id and kept in nodes, which is what the destructor walks.
   Ref<Node> Add(const Type& type, const std::string& id)
   {
      Ref<Node> node(new Node(type, id));
      node->SetText("name", id);
      server.RegisterObject(node.Get());
      nodes.push_back(node);
      return node;
   }

   // childEntity is replaced as a whole; children dropped from an earlier list keep their old
   // "parent".
   void Children(const Ref<Node>& folder, const std::vector<Ref<Node>>& children)
   {
      folder->SetRefs("childEntity", children);
      for (const Ref<Node>& child : children) {
         child->Set("parent", folder->_GetRef());
      }
   }

   // A collector stub on an adapter that calls as session key.
   Ref<PC> Collector(const std::string& key = "session-a")
   {
      // Each call makes a new session with no locale object, so stubs with different keys call as
      // distinct sessions.
      Ref<Orrery::Session> session(new Orrery::Session(key, "user-" + key, static_cast<Basalt::Object*>(nullptr)));
      Ref<Orrery::StubAdapter> adapter(new Orrery::LocalStubAdapter(&server, session.Get()));
      // The stub addresses the collector through its MoRef over the local adapter, the same path
      // any client call takes.
      return Ref<PC>(new PC(adapter.Get(), collector->_GetRef()));
   }

   Orrery::AdapterServer server;
   Ref<Orrery::Core::PropertyCollectorImpl> collector;
   std::vector<Ref<Node>> nodes;
   Ref<Node> root, dc1, group1, dc2, hosts1, cluster1, host1, host2, host3, vms1, vms1a, vm1, vm2, vm3;
   Ref<Node> stores1, stores1a, stores1b, stores2, ds1, ds2, ds3, ds4;
};

// ---------------------------------------------------------------------------------------------
// Spec builders

using Selections = std::vector<Ref<PC::SelectionSpec>>;

inline Ref<PC::SelectionSpec> ByName(const std::string& name)
{
   return Ref<PC::SelectionSpec>(new PC::SelectionSpec(name));
}

inline Ref<PC::SelectionSpec> Traverse(const std::string& name, const Type& type, const std::string& path, bool skip,
                                       const Selections& next = {})
{
   // The traversal names its type by string, and the selections in next are resolved by name
   // against the other specs in the same walk.
   return Ref<PC::SelectionSpec>(new PC::TraversalSpec(name, type.GetName(), path, skip, next));
}

inline Ref<PC::PropertySpec> Props(const Type& type, const std::vector<std::string>& paths, bool all = false)
{
   return Ref<PC::PropertySpec>(new PC::PropertySpec(type.GetName(), paths, all));
}

inline Ref<PC::ObjectSpec> Start(Node* node, bool skip = false, const Selections& select = {})
{
   return Ref<PC::ObjectSpec>(new PC::ObjectSpec(node->_GetRef(), skip, select));
}

inline Ref<PC::FilterSpec> Spec(const std::vector<Ref<PC::PropertySpec>>& props,
                                const std::vector<Ref<PC::ObjectSpec>>& objects)
{
   return Ref<PC::FilterSpec>(new PC::FilterSpec(props, objects));
}

// Folders down to their children, datacenters down to their folders, recursively.
inline Selections FolderWalk()
{
   const Types& t = GetTypes();
   return {Traverse("folderChildren", t.folder, "childEntity", false, {ByName("folderChildren"), ByName("dcFolders")}),
           Traverse("dcFolders", t.datacenter, "datastoreFolder", false, {ByName("folderChildren")})};
}

// ---------------------------------------------------------------------------------------------
// Reading results

// Property name -> value text, per object identifier.
using Properties = std::map<std::string, std::string>;
using Objects = std::map<std::string, Properties>;

inline std::string Show(const Any* value)
{
   return Orrery::FormatObject(value);
}

inline Objects ToObjects(const DataArray* contents)
{
   Objects objects;
   for (auto* content : Orrery::Core::ItemsOf<PC::ObjectContent>(contents)) {
      // Contents for the same id merge into one entry, and a later value for the same property
      // wins.
      Properties& properties = objects[content->GetObj()->GetId()];
      for (auto* property : Orrery::Core::ItemsOf<PC::DynamicProperty>(content->GetPropSet())) {
         properties[property->GetName()] = Show(property->GetVal());
      }
   }
   return objects;
}

inline std::set<std::string> Ids(const Objects& objects)
{
   std::set<std::string> ids;
   for (const auto& object : objects) {
      ids.insert(object.first);
   }
   return ids;
}

// What a client knows of its filters, built only from the answers it applied.
class ClientView {
public:
   // Applies one answer; checks that its version is past the one before.
   void Apply(const PC::UpdateSet& updates)
   {
      // std::stoull throws on non-numeric text, and since _version starts at 0, the first answer
      // must carry a version above 0.
      const uint64_t version = std::stoull(updates.GetVersion());
      EXPECT_GT(version, _version) << "versions strictly increase";
      _version = version;
      for (auto* filterUpdate : Orrery::Core::ItemsOf<PC::FilterUpdate>(updates.GetFilterSet())) {
         // A filter's entry is created by its first update and is keyed by filter id.
         Objects& objects = filters[filterUpdate->GetFilter()->GetId()];
         for (auto* update : Orrery::Core::ItemsOf<PC::ObjectUpdate>(filterUpdate->GetObjectSet())) {
            ApplyObject(objects, *update);
         }
         // Missing objects are erased after the object updates of the same filter are applied.
         for (auto* missing : Orrery::Core::ItemsOf<PC::MissingObject>(filterUpdate->GetMissingSet())) {
            objects.erase(missing->GetObj()->GetId());
         }
      }
   }

   std::map<std::string, Objects> filters;

private:
   static void ApplyObject(Objects& objects, const PC::ObjectUpdate& update)
   {
      const std::string id = update.GetObj()->GetId();
      switch (update.GetKind()) {
      // A leave removes the object and skips its change set.
      case PC::ObjectUpdate::leave:
         EXPECT_EQ(objects.erase(id), 1u) << "leave of an object the client does not have: " << id;
         return;
      case PC::ObjectUpdate::enter:
         EXPECT_EQ(objects.count(id), 0u) << "enter of an object the client has: " << id;
         // An enter starts from an empty property map, while a modify keeps the properties already
         // held.
         objects[id].clear();
         break;
      case PC::ObjectUpdate::modify:
         EXPECT_EQ(objects.count(id), 1u) << "modify of an object the client does not have: " << id;
         break;
      }
      Properties& properties = objects[id];
      for (auto* change : Orrery::Core::ItemsOf<PC::Change>(update.GetChangeSet())) {
         EXPECT_EQ(change->GetOp(), PC::Change::assign);
         // A null assigned value removes the property, so the map holds only non-null values,
         // formatted as text.
         if (change->GetVal() == nullptr) {
            properties.erase(change->GetName());
         } else {
            properties[change->GetName()] = Show(change->GetVal());
         }
      }
      for (auto* missing : Orrery::Core::ItemsOf<PC::MissingProperty>(update.GetMissingSet())) {
         properties.erase(missing->GetPath());
      }
   }

   uint64_t _version = 0;
};

// ---------------------------------------------------------------------------------------------
// Polls

// One line per object update ("enter vm-1 name=\"vm-1\" !flaky") or missing object ("missing vm-1"),
// for the updates of filter in updates.
inline std::vector<std::string> Describe(const PC::UpdateSet& updates, const MoRef* filter)
{
   std::vector<std::string> lines;
   for (auto* filterUpdate : Orrery::Core::ItemsOf<PC::FilterUpdate>(updates.GetFilterSet())) {
      if (filterUpdate->GetFilter()->GetId() != filter->GetId()) {
         continue;
      }
      for (auto* update : Orrery::Core::ItemsOf<PC::ObjectUpdate>(filterUpdate->GetObjectSet())) {
         // The kind indexes the enum's value names, which gives the words "enter", "modify" or
         // "leave" at the start of each line.
         std::string line = PC::ObjectUpdate::KindType().GetEnumValues()[update->GetKind()] + " " +
                            update->GetObj()->GetId();
         for (auto* change : Orrery::Core::ItemsOf<PC::Change>(update->GetChangeSet())) {
            line += " " + change->GetName() + "=" + Show(change->GetVal());
         }
         for (auto* missing : Orrery::Core::ItemsOf<PC::MissingProperty>(update->GetMissingSet())) {
            line += " !" + missing->GetPath();
         }
         lines.push_back(line);
      }
      // Missing objects are listed after all the object updates of the same filter.
      for (auto* missing : Orrery::Core::ItemsOf<PC::MissingObject>(filterUpdate->GetMissingSet())) {
         lines.push_back("missing " + missing->GetObj()->GetId());
      }
   }
   return lines;
}

using Lines = std::vector<std::string>;

// Spins until condition holds; for the moments a test must know that a poll is under way.
template <typename Condition>
void AwaitState(Condition condition)
{
   // There is no timeout, so a condition that never holds keeps the test spinning.
   while (!condition()) {
      std::this_thread::yield();
   }
}

// An inventory and a collector stub of session "session-a".
class PollingTest : public ::testing::Test {
protected:
   Ref<MoRef> CreateFilter(const Ref<PC::FilterSpec>& spec, bool partialUpdates = false)
   {
      return collector->CreateFilter(spec.Get(), partialUpdates);
   }

   // The next answer, from a poll on another thread that is known to have started first.
   std::future<Ref<PC::UpdateSet>> PollInBackground(const std::string& version, const Ref<PC>& stub)
   {
      // The count is taken before the poll starts, so a rise shows that this poll, or a later one,
      // has reached the collector.
      const size_t before = inventory.collector->GetPollCount();
      // stub and version are captured by value because the task may run after this function
      // returns.
      auto answer = std::async(std::launch::async, [stub, version] { return stub->WaitForUpdates(version); });
      AwaitState([&] { return inventory.collector->GetPollCount() > before; });
      return answer;
   }

   template <typename Fault>
   static void ExpectFault(std::future<Ref<PC::UpdateSet>>& answer)
   {
      // get() rethrows on this thread whatever WaitForUpdates threw in the task.
      EXPECT_THROW(answer.get(), typename Fault::Exception);
   }

   // Declaration order matters: collector is built from inventory, so inventory must be declared
   // before it.
   const Types& t = GetTypes();
   Inventory inventory;
   Ref<PC> collector = inventory.Collector();
};

} // namespace CollectorTest
