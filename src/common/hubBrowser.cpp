/*
 * Reads a hub's inventory through its property collector and sorts the answers into the caller's
 * maps and arrays. Each query method builds object specs, which are start objects with traversal
 * chains, and property specs, then passes them to RetrieveProperties. That method runs one
 * RetrieveContents call and drops contents that name no object. The content pointers it returns
 * point into the reply array it hands back, so that array must stay alive while they are read.
 * Duplicates, missing values and unexpected types are logged and skipped, and most methods add to
 * the caller's collections rather than clearing them.
 */
#include <common/hubBrowser.h>

#include <common/formatterProxy.h>
#include <common/guardedCall.h>
#include <common/inventorySpecs.h>
#include <common/multiPropertyGetter.h>
#include <common/objectContentParser.h>

#include <basalt/runTimeFailure.h>
#include <cairn/environmentBrowser.h>
#include <cairn/network.h>
#include <cairn/virtualMachine.h>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Orrery::DataArray;
using Orrery::MoRef;
namespace PC = Orrery::Core;
namespace Specs = InventorySpecs;

namespace {

// The references of a caller's array, each once, in order; repeats are logged.
std::vector<Ref<MoRef>> DistinctRefs(DataArray* refs, Basalt::Service::Logger* logger)
{
   std::vector<Ref<MoRef>> distinct;
   HubBrowser::MoRefSet seen;
   for (auto* ref : PC::ItemsOf<MoRef>(refs)) {
      // Example: a, b, a gives a, b and one log line for the second a.
      if (seen.emplace(ref).second) {
         distinct.emplace_back(ref);
      } else {
         LogInternal(logger, 4, "Skipping duplicate '%1' in the request", ref->GetId());
      }
   }
   return distinct;
}

Ref<DataArray> ArrayOf(const std::vector<Ref<MoRef>>& refs)
{
   Ref<DataArray> array(new DataArray(MoRef::StaticType()));
   for (const Ref<MoRef>& ref : refs) {
      array->Append(ref.Get());
   }
   return array;
}

// Items that are not MoRefs cast to null; each call is a linear scan of the array.
bool Contains(const DataArray& refs, const MoRef* ref)
{
   for (size_t i = 0; i < refs.GetLength(); ++i) {
      if (MoRef::AreEqual(dynamic_cast<MoRef*>(refs.GetItem(i)), ref)) {
         return true;
      }
   }
   return false;
}

// The folder recursion down from the root: nested folders and the datacenters' folders.
Specs::SelectionSpecs FolderRecursion(const Specs::SelectionSpecs& datacenterSteps)
{
   Specs::SelectionSpecs childSteps{Specs::Select<Cairn::Folder>("childEntity")};
   // The caller's steps follow the folder step, so they apply to every folder the recursion
   // reaches.
   childSteps.insert(childSteps.end(), datacenterSteps.begin(), datacenterSteps.end());
   return {Specs::Traverse<Cairn::Folder>("childEntity", childSteps)};
}

const std::vector<std::string>& VmLocationPaths()
{
   // These are the paths ParseVmLocation reads; a path added here is fetched but not used unless
   // parsing reads it too.
   static const std::vector<std::string> paths = {"config.template", "config.files.vmPathName", "resourcePool", "parent",
                                                   "name"};
   return paths;
}

} // namespace

void GetOptionalNotSetFault(MoRef* obj, const std::string& propPath, Ref<Orrery::Fault::SystemError>& out)
{
   out = new Orrery::Fault::SystemError;
   // Type, id and property path fill the text in that order, joined by a colon and a dot.
   const std::string text = Basalt::Service::MessageFormatter::ASPrint("Unexpected optional not set: %1:%2.%3",
                                                                       obj->GetMoType(), obj->GetId(), propPath);
   out->SetReason(text);
   out->SetFaultMessage(text);
}

void CheckExpectedOptional(Orrery::Any* value, MoRef* obj, const std::string& propPath, Basalt::Service::Logger* logger)
{
   BASALT_ASSERT(obj != 0);
   BASALT_ASSERT(!propPath.empty());
   // Only a null value throws, after the fault text is logged at level 3; a present value of any
   // type passes.
   if (value == nullptr) {
      Ref<Orrery::Fault::SystemError> fault;
      GetOptionalNotSetFault(obj, propPath, fault);
      LogInternal(logger, 3, "%1", fault->GetFaultMessage());
      throw Orrery::Fault::SystemError::Exception(fault.Get());
   }
}

HubBrowser::HubBrowser(HubConnection* conn, Basalt::Service::Logger* logger) : _conn(conn), _logger(logger)
{
   BASALT_ASSERT(conn != 0);
}

std::vector<HubBrowser::ObjectContent*> HubBrowser::RetrieveProperties(const ObjectSpecs& objectSpecs,
                                                                       const PropertySpecs& propSpecs,
                                                                       Ref<DataArray>& reply)
{
   BASALT_ASSERT(!objectSpecs.empty());
   BASALT_ASSERT(!propSpecs.empty());
   // The property specs go before the object specs in the filter.
   Ref<PC::PropertyCollector::FilterSpec> spec(new PC::PropertyCollector::FilterSpec(propSpecs, objectSpecs));
   try {
      reply = _conn->GetPropertyCollector()->RetrieveContents(spec.Get());
   } catch (...) {
      // The failure is logged, and the requested properties are gathered into an array only to
      // print them, with a count of object specs in place of the specs; the original exception is
      // then rethrown.
      LogException(_logger.Get(), "Failed to retrieve object properties");
      Ref<DataArray> props(new DataArray(PC::PropertyCollector::PropertySpec::StaticType()));
      for (const auto& propSpec : propSpecs) {
         props->Append(propSpec.Get());
      }
      LogInternal(_logger.Get(), 3, "Failed to get the following properties for %1 object specs:\n%2",
                  objectSpecs.size(), OrreryFormatterProxy(props.Get()));
      throw;
   }
   // A content without an object cannot be told apart from any other: it is no content.
   std::vector<ObjectContent*> contents;
   for (ObjectContent* content : PC::ItemsOf<ObjectContent>(reply.Get())) {
      if (content->GetObj() != nullptr) {
         contents.push_back(content);
      } else {
         LogInternal(_logger.Get(), 4, "Received properties without an object");
      }
   }
   return contents;
}

void HubBrowser::ExtractHosts(const std::vector<ObjectContent*>& contents, DataArray& out)
{
   for (ObjectContent* content : contents) {
      const ObjectContentParser parser(content, _logger.Get());
      DataArray* hosts = nullptr;
      parser.Get("host", hosts);
      for (auto* host : PC::ItemsOf<MoRef>(hosts)) {
         // Each host is checked against all of out, so a host returned by several compute
         // resources, or already present, is appended once.
         if (Contains(out, host)) {
            LogInternal(_logger.Get(), 4, "Skipping duplicate host '%1' returned from %2.", host->GetId(),
                        content->GetObj()->GetId());
         } else {
            out.Append(host);
         }
      }
   }
}

std::vector<HubBrowser::ObjectContent*> HubBrowser::CollectVmLocationProperties(DataArray* vms, Ref<DataArray>& reply)
{
   BASALT_ASSERT(vms != 0);
   BASALT_ASSERT(!(vms->GetLength() == 0));
   ObjectSpecs objectSpecs;
   for (auto* vm : PC::ItemsOf<MoRef>(vms)) {
      // Each VM is a start object with no traversal, so only the VMs themselves are read.
      objectSpecs.push_back(Specs::Start(vm));
   }
   return RetrieveProperties(objectSpecs, {Specs::Properties<Cairn::VirtualMachine>(VmLocationPaths())}, reply);
}

bool HubBrowser::ParseVmLocation(ObjectContent* content, VmLocation& out)
{
   MoRef* vm = content->GetObj();
   // The content always has an object here, since RetrieveProperties removed those without one.
   if (!IsMoRefOfType(vm, Cairn::VirtualMachine::StaticType())) {
      LogInternal(_logger.Get(), 4, "Received properties of unexpected object '%1'", vm->GetId());
      return false;
   }
   // Read straight from the content, without indexing it first: a listing runs to tens of
   // thousands of machines of five properties each.
   auto find = [content](const char* path) -> Orrery::Any* {
      const PC::PropertyCollector::DynamicProperty* prop = content->FindProperty(path);
      return prop != nullptr ? prop->GetVal() : nullptr;
   };
   // A cast gives null both when a property is missing and when it has another type.
   auto* name = dynamic_cast<Orrery::Boxed<std::string>*>(find("name"));
   auto* pathName = dynamic_cast<Orrery::Boxed<std::string>*>(find("config.files.vmPathName"));
   auto* parent = dynamic_cast<MoRef*>(find("parent"));
   auto* isTemplate = dynamic_cast<Orrery::Boxed<bool>*>(find("config.template"));
   auto* pool = dynamic_cast<MoRef*>(find("resourcePool"));
   // Only templates may lack a resource pool: a template without one is accepted with a null pool,
   // and any other VM without one is rejected.
   if (name == nullptr || pathName == nullptr || parent == nullptr || isTemplate == nullptr ||
       (pool == nullptr && !isTemplate->GetValue())) {
      LogInternal(_logger.Get(), 6, "Incomplete location properties of '%1'", vm->GetId());
      return false;
   }
   // The template flag serves only that check and is not stored.
   out = VmLocation{vm, name->GetValue(), pathName->GetValue(), parent, pool};
   return true;
}

bool HubBrowser::GetVmLocation(MoRef* vm, VmLocation& out)
{
   BASALT_ASSERT(vm != 0);
   Ref<DataArray> vms = ArrayOf({Ref<MoRef>(vm)});
   Ref<DataArray> reply;
   const std::vector<ObjectContent*> contents = CollectVmLocationProperties(vms.Get(), reply);
   // Only the first content is parsed; a failure inside ParseVmLocation is logged there and again
   // here.
   if (contents.empty() || !ParseVmLocation(contents.front(), out)) {
      LogInternal(_logger.Get(), 4, "Failed to get VM location for '%1'", vm->GetId());
      return false;
   }
   return true;
}

void HubBrowser::AddVmLocations(const std::vector<ObjectContent*>& contents, MoRefMap<VmLocation>& out)
{
   for (ObjectContent* content : contents) {
      VmLocation location;
      // The first location for a VM stays, and later ones are logged and dropped; an unparsable
      // content is skipped without a further log here.
      if (ParseVmLocation(content, location) && !out.emplace(location.vm, location).second) {
         LogInternal(_logger.Get(), 4, "Property Collector returned duplicate entries for '%1'", location.vm->GetId());
      }
   }
}

void HubBrowser::GetVmLocations(DataArray* vms, MoRefMap<VmLocation>& out)
{
   BASALT_ASSERT(vms != 0);
   Ref<DataArray> reply;
   const size_t before = out.size();
   AddVmLocations(CollectVmLocationProperties(vms, reply), out);
   // Counts only entries this call added: with 3 entries before and 7 new ones from 10 VMs, it
   // logs 7 out of 10.
   LogInternal(_logger.Get(), 6, "Found location properties for %1 out of %2 VMs", out.size() - before, vms->GetLength());
}

void HubBrowser::GetAllVmLocations(MoRefMap<VmLocation>& out)
{
   // Datacenters lead into their VM folder, whose children are then walked like any folder's.
   const Specs::SelectionSpecs recursion = FolderRecursion(
      {Specs::Traverse<Cairn::Datacenter>("vmFolder", {Specs::Select<Cairn::Folder>("childEntity")})});
   Ref<DataArray> reply;
   AddVmLocations(RetrieveProperties({Specs::Start(_conn->GetRootFolder(), recursion)},
                                     {Specs::Properties<Cairn::VirtualMachine>(VmLocationPaths())}, reply),
                  out);
}

void HubBrowser::GetVmHosts(DataArray* vms, DataArray& hosts)
{
   // Unlike the other queries, an absent or empty VM list returns at once, with no query and hosts
   // unchanged.
   if (vms == nullptr || vms->GetLength() == 0) {
      return;
   }
   // From the VM to its resource pool to the pool's owner, whose host list is read; a VM without a
   // resource pool gives nothing.
   const Specs::SelectionSpecs toPool{
      Specs::Traverse<Cairn::VirtualMachine>("resourcePool", {Specs::Traverse<Cairn::ResourcePool>("owner")})};
   ObjectSpecs objectSpecs;
   for (auto* vm : PC::ItemsOf<MoRef>(vms)) {
      objectSpecs.push_back(Specs::Start(vm, toPool));
   }
   Ref<DataArray> reply;
   const size_t before = hosts.GetLength();
   ExtractHosts(RetrieveProperties(objectSpecs, {Specs::Properties<Cairn::ComputeResource>({"host"})}, reply), hosts);
   // The count is taken against the length before the call, so only newly appended hosts are
   // counted.
   LogInternal(_logger.Get(), 6, "Found %1 hosts for %2 VMs", hosts.GetLength() - before, vms->GetLength());
}

void HubBrowser::GetVmHosts(MoRef* vm, DataArray& hosts)
{
   BASALT_ASSERT(vm != 0);
   Ref<DataArray> vms = ArrayOf({Ref<MoRef>(vm)});
   GetVmHosts(vms.Get(), hosts);
}

void HubBrowser::GetVmHostInfos(DataArray* vms, std::vector<HostInfo>& out)
{
   BASALT_ASSERT(vms != 0);
   // Two routes to hosts: through the resource pool's owner to its hosts, and through the host the
   // VM runs on to that host's parent compute resource and its hosts.
   const Specs::SelectionSpecs chains{
      Specs::Traverse<Cairn::VirtualMachine>(
         "resourcePool",
         {Specs::Traverse<Cairn::ResourcePool>("owner", {Specs::Traverse<Cairn::ComputeResource>("host")})}),
      Specs::Traverse<Cairn::VirtualMachine>(
         "runtime.host", {Specs::Traverse<Cairn::HostSystem>("parent", {Specs::Select<Cairn::ComputeResource>("host")})})};
   ObjectSpecs objectSpecs;
   for (auto* vm : PC::ItemsOf<MoRef>(vms)) {
      objectSpecs.push_back(Specs::Start(vm, chains));
   }
   Ref<DataArray> reply;
   size_t found = 0;
   for (ObjectContent* content :
        RetrieveProperties(objectSpecs, {Specs::Properties<Cairn::HostSystem>({"vm"})}, reply)) {
      const ObjectContentParser parser(content, _logger.Get());
      DataArray* hostVms = nullptr;
      parser.Get("vm", hostVms);
      // A host without a vm property gets an empty array, so every entry holds a list; entries are
      // not checked for duplicates, unlike ExtractHosts.
      out.push_back({content->GetObj(), hostVms != nullptr ? Ref<DataArray>(hostVms) : Ref<DataArray>(new DataArray(MoRef::StaticType()))});
      ++found;
   }
   LogInternal(_logger.Get(), 6, "Found %1 hosts for %2 VMs", found, vms->GetLength());
}

void HubBrowser::GetVmClusters(const MoRefSet& vms, MoRefSet& out)
{
   BASALT_ASSERT(!vms.empty());
   const Specs::SelectionSpecs toOwner{
      Specs::Traverse<Cairn::VirtualMachine>("resourcePool", {Specs::Traverse<Cairn::ResourcePool>("owner")})};
   ObjectSpecs objectSpecs;
   for (const Ref<MoRef>& vm : vms) {
      objectSpecs.push_back(Specs::Start(vm.Get(), toOwner));
   }
   Ref<DataArray> reply;
   std::vector<ObjectContent*> contents;
   try {
      // Only the cluster type's name is requested, so owners that are plain compute resources are
      // walked through but not returned.
      contents = RetrieveProperties(objectSpecs, {Specs::Properties<Cairn::ClusterComputeResource>({"name"})}, reply);
   } catch (...) {
      LogException(_logger.Get(), "Failed to retrieve Clusters for VMs");
      throw;
   }
   // No reply or an empty one: the machines are all on standalone hosts.
   for (ObjectContent* content : contents) {
      // out is a set, so a cluster shared by several VMs is kept once; the log counts contents,
      // not new entries.
      out.emplace(content->GetObj());
   }
   LogInternal(_logger.Get(), 6, "Retrieved %1 clusters for %2 VMs", contents.size(), vms.size());
}

void HubBrowser::GetAllHosts(DataArray& hosts)
{
   // Datacenters lead into their host folder, and each compute resource found there gives its host
   // list.
   const Specs::SelectionSpecs recursion = FolderRecursion(
      {Specs::Traverse<Cairn::Datacenter>("hostFolder", {Specs::Select<Cairn::Folder>("childEntity")})});
   Ref<DataArray> reply;
   ExtractHosts(RetrieveProperties({Specs::Start(_conn->GetRootFolder(), recursion)},
                                   {Specs::Properties<Cairn::ComputeResource>({"host"})}, reply),
                hosts);
}

void HubBrowser::AddHostRuntimes(const std::vector<ObjectContent*>& contents, MoRefMap<Ref<Cairn::HostRuntime>>& out)
{
   for (ObjectContent* content : contents) {
      const ObjectContentParser parser(content, _logger.Get());
      Cairn::HostRuntime* runtime = nullptr;
      if (parser.Get("runtime", runtime)) {
         // A later runtime for the same host replaces an earlier one, including one already in out
         // before the call.
         out[content->GetObj()] = runtime;
      } else {
         LogInternal(_logger.Get(), 4, "Failed to retrieve runtime of host '%1'", content->GetObj()->GetId());
      }
   }
}

void HubBrowser::GetResourcePoolHostInfos(MoRef* rp, MoRefMap<Ref<Cairn::HostRuntime>>& out)
{
   BASALT_ASSERT(rp != 0);
   Ref<DataArray> reply;
   // From the resource pool to its owner to the owner's hosts, whose runtime is read.
   AddHostRuntimes(RetrieveProperties({Specs::Start(rp, {Specs::Traverse<Cairn::ResourcePool>(
                                                           "owner", {Specs::Traverse<Cairn::ComputeResource>("host")})})},
                                      {Specs::Properties<Cairn::HostSystem>({"runtime"})}, reply),
                   out);
}

void HubBrowser::GetAllHostRuntimes(MoRefMap<Ref<Cairn::HostRuntime>>& out)
{
   // Compute resources sit in nested folders too: the step to their hosts is taken from every child.
   const Specs::SelectionSpecs recursion = FolderRecursion(
      {Specs::Traverse<Cairn::Datacenter>("hostFolder", {Specs::Select<Cairn::Folder>("childEntity")}),
       Specs::Traverse<Cairn::ComputeResource>("host")});
   Ref<DataArray> reply;
   AddHostRuntimes(RetrieveProperties({Specs::Start(_conn->GetRootFolder(), recursion)},
                                      {Specs::Properties<Cairn::HostSystem>({"runtime"})}, reply),
                   out);
}

void HubBrowser::GetResourcePoolHostSupportedHwVersions(MoRef* rp, MoRefMap<std::set<std::string>>& out)
{
   BASALT_ASSERT(rp != 0);
   Ref<DataArray> reply;
   // One EnvironmentBrowser query is made for each compute resource that owns the pool.
   for (ObjectContent* content : RetrieveProperties({Specs::Start(rp, {Specs::Traverse<Cairn::ResourcePool>("owner")})},
                                                    {Specs::Properties<Cairn::ComputeResource>({"environmentBrowser"})},
                                                    reply)) {
      const ObjectContentParser parser(content, _logger.Get());
      MoRef* browserRef = nullptr;
      // A compute resource without an environment browser is skipped without a log.
      if (!parser.Get("environmentBrowser", browserRef)) {
         continue;
      }
      Ref<Cairn::EnvironmentBrowser> browser(new Cairn::EnvironmentBrowser(_conn->GetAdapter(), browserRef));
      Ref<DataArray> descriptors = browser->QueryConfigOptionDescriptor();
      for (auto* descriptor : PC::ItemsOf<Cairn::Vm::ConfigOptionDescriptor>(descriptors.Get())) {
         for (auto* host : PC::ItemsOf<MoRef>(descriptor->GetHost())) {
            if (!IsMoRefOfType(host, Cairn::HostSystem::StaticType())) {
               LogInternal(_logger.Get(), 3, "Type mismatch in TypedMoRef::CheckType: '%1' is not a %2", host->GetId(),
                           Cairn::HostSystem::StaticType().GetName());
               BASALT_ASSERT(!"Type mismatch in TypedMoRef::CheckType");
            }
            // Keys accumulate across descriptors: a host listed under descriptors with keys A and
            // B ends with both.
            out[host].insert(descriptor->GetKey());
         }
      }
   }
}

void HubBrowser::GetHostDatastores(MoRef* host, MoRefMap<std::pair<std::string, Ref<Cairn::DatastoreMount>>>& out)
{
   BASALT_ASSERT(host != 0);
   Ref<DataArray> reply;
   size_t found = 0;
   // From the host to its datastores, reading each datastore's name and full mount list.
   for (ObjectContent* content :
        RetrieveProperties({Specs::Start(host, {Specs::Traverse<Cairn::HostSystem>("datastore")})},
                           {Specs::Properties<Cairn::Datastore>({"summary.name", "host"})}, reply)) {
      const ObjectContentParser parser(content, _logger.Get());
      std::string name;
      DataArray* mounts = nullptr;
      // A missing name leaves it empty; the result of GetString is not checked.
      parser.GetString("summary.name", name);
      parser.Get("host", mounts);
      Ref<Cairn::DatastoreMount> ownMount;
      for (auto* mount : PC::ItemsOf<Cairn::DatastoreMount>(mounts)) {
         // Keeps the mount whose key is this host; with none, the stored mount is null, and with
         // several, the last one wins.
         if (MoRef::AreEqual(mount->GetKey(), host)) {
            ownMount = mount;
         }
      }
      // The first entry per datastore stays, and found counts only entries this call added.
      if (out.emplace(content->GetObj(), std::make_pair(name, ownMount)).second) {
         ++found;
      } else {
         LogInternal(_logger.Get(), 4, "Property Collector returned duplicate entries for '%1'", content->GetObj()->GetId());
      }
   }
   LogInternal(_logger.Get(), 6, "Found %1 datastores mounted on host '%2'", found, host->GetId());
}

void HubBrowser::GetDatastoreHosts(DataArray* datastores, DataArray& mountingHosts, DataArray& hosts)
{
   BASALT_ASSERT(datastores != 0);
   BASALT_ASSERT(!(datastores->GetLength() == 0));
   const std::vector<Ref<MoRef>> distinct = DistinctRefs(datastores, _logger.Get());
   BASALT_ASSERT(!distinct.empty());
   Ref<DataArray> refs = ArrayOf(distinct);
   // One getter is built over all distinct datastores, with the datastore type given, and each
   // datastore is read from it in the loop below.
   const MultiPropertyGetter getter(refs.Get(), "host", _conn.Get(), _logger.Get(), &Cairn::Datastore::StaticType());
   for (const Ref<MoRef>& datastore : distinct) {
      Ref<DataArray> mounts;
      try {
         getter.Get(datastore.Get(), "host", mounts);
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception&) {
         continue; // gone since the caller listed it; logged by the getter
      }
      for (auto* mount : PC::ItemsOf<Cairn::DatastoreMount>(mounts.Get())) {
         // Mounts with no host key are skipped; the check covers all of mountingHosts, entries
         // from before the call included.
         if (mount->GetKey() != nullptr && !Contains(mountingHosts, mount->GetKey())) {
            mountingHosts.Append(mount->GetKey());
         }
      }
   }
   // The second query runs only when some host mounts one of the datastores.
   if (mountingHosts.GetLength() != 0) {
      ObjectSpecs objectSpecs;
      for (auto* host : PC::ItemsOf<MoRef>(&mountingHosts)) {
         // From each mounting host to its parent compute resource, whose whole host list is read,
         // so hosts may include hosts of that resource that mount none of the datastores.
         objectSpecs.push_back(Specs::Start(host, {Specs::Traverse<Cairn::HostSystem>("parent")}));
      }
      Ref<DataArray> reply;
      ExtractHosts(RetrieveProperties(objectSpecs, {Specs::Properties<Cairn::ComputeResource>({"host"})}, reply), hosts);
   }
   // The first count is the full length of hosts, entries present before the call included.
   LogInternal(_logger.Get(), 6, "Found %1 hosts for %2 datastores ('%3',..)", hosts.GetLength(), distinct.size(),
               distinct.front()->GetId());
}

void HubBrowser::CreateAllDatastoresFilter(Ref<PC::PropertyCollector::FilterSpec>& out, MoRef* rootFolder)
{
   // Datacenters lead straight to their datastores, and only the info property is read; the root
   // comes from the caller, so the filter can start from any folder.
   const Specs::SelectionSpecs recursion = FolderRecursion({Specs::Traverse<Cairn::Datacenter>("datastore")});
   out = new PC::PropertyCollector::FilterSpec({Specs::Properties<Cairn::Datastore>({"info"})},
                                               {Specs::Start(rootFolder, recursion)});
}

void HubBrowser::GetAllDatastores(MoRefMap<Ref<Cairn::DatastoreDetails>>& out)
{
   Ref<PC::PropertyCollector::FilterSpec> filter;
   CreateAllDatastoresFilter(filter, _conn->GetRootFolder());
   Ref<DataArray> reply;
   try {
      // The filter runs directly rather than through RetrieveProperties; the type check below
      // skips anything that is not a datastore.
      reply = _conn->GetPropertyCollector()->RetrieveContents(filter.Get());
   } catch (...) {
      LogException(_logger.Get(), "Failed to get all datastores from Hub");
      throw;
   }
   for (ObjectContent* content : PC::ItemsOf<ObjectContent>(reply.Get())) {
      if (!IsMoRefOfType(content->GetObj(), Cairn::Datastore::StaticType())) {
         continue;
      }
      const ObjectContentParser parser(content, _logger.Get());
      Cairn::DatastoreDetails* info = nullptr;
      if (parser.Get("info", info)) {
         // A datastore without readable info is skipped without a log; a later entry for the same
         // datastore replaces an earlier one.
         out[content->GetObj()] = info;
      }
   }
}

void HubBrowser::GetDatastoreInfoAndMountPaths(DataArray* datastores, MoRefMap<Ref<Cairn::DatastoreDetails>>& infos,
                                               MoRefMap<std::string>& mountPaths)
{
   BASALT_ASSERT(datastores != 0);
   BASALT_ASSERT(!(datastores->GetLength() == 0));
   // Unlike the other methods, this one clears both maps first.
   infos.clear();
   mountPaths.clear();
   const std::vector<Ref<MoRef>> distinct = DistinctRefs(datastores, _logger.Get());
   Ref<DataArray> refs = ArrayOf(distinct);
   const MultiPropertyGetter getter(refs.Get(), std::vector<std::string>{"info", "host"}, _conn.Get(), _logger.Get(),
                                    &Cairn::Datastore::StaticType());
   std::set<std::string> usedPaths;
   for (const Ref<MoRef>& datastore : distinct) {
      Ref<Cairn::DatastoreDetails> info;
      Ref<DataArray> mounts;
      try {
         // A datastore without info appears in neither map.
         if (!getter.Get(datastore.Get(), "info", info)) {
            LogInternal(_logger.Get(), 4, "Skipping datastore '%1' without information", datastore->GetId());
            continue;
         }
         getter.Get(datastore.Get(), "host", mounts);
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception&) {
         continue; // gone since the caller listed it; logged by the getter
      } catch (const Basalt::TypeMismatchException& e) {
         LogInternal(_logger.Get(), 4, "Skipping datastore '%1': %2", datastore->GetId(), e.what());
         continue;
      }
      // infos is filled before the mount checks, so it can hold datastores that get no mount path.
      infos.emplace(datastore, info);
      std::set<std::string> paths;
      for (auto* mount : PC::ItemsOf<Cairn::DatastoreMount>(mounts.Get())) {
         // A mount without mount info adds an empty path. Mounts at "/a" plus one without info
         // give two paths and are skipped as differing; mounts that all lack info give one empty
         // path.
         paths.insert(mount->GetMountInfo() != nullptr ? mount->GetMountInfo()->GetPath() : std::string());
      }
      // A datastore with no mounts keeps its info, gets no path and is not logged.
      if (paths.empty()) {
         continue;
      }
      if (paths.size() > 1) {
         LogInternal(_logger.Get(), 4, "Skipping datastore '%1' mounted using different path to different hosts",
                     datastore->GetId());
         continue;
      }
      const std::string& path = *paths.begin();
      if (path.empty()) {
         LogInternal(_logger.Get(), 4, "Skipping datastore '%1' because its host mount path is empty", datastore->GetId());
         continue;
      }
      // A repeated path is only logged; it is still recorded for this datastore as well.
      if (!usedPaths.insert(path).second) {
         LogInternal(_logger.Get(), 4, "Host mount must be unique for each datastore.Found non-unique host mount '%1'", path);
      }
      mountPaths.emplace(datastore, path);
   }
}

void HubBrowser::GetAllNetworks(MoRefMap<std::string>& networks, MoRefMap<DVPortgroupInfo>& portgroups)
{
   // Networks come from each datacenter's network folder, walked as a folder, and also straight
   // from its network list.
   const Specs::SelectionSpecs recursion = FolderRecursion(
      {Specs::Traverse<Cairn::Datacenter>("networkFolder", {Specs::Select<Cairn::Folder>("childEntity")}),
       Specs::Traverse<Cairn::Datacenter>("network")});
   Ref<DataArray> reply;
   // A single query reads the names of networks, the UUIDs of distributed switches and the switch
   // of each distributed portgroup.
   const std::vector<ObjectContent*> contents =
      RetrieveProperties({Specs::Start(_conn->GetRootFolder(), recursion)},
                         {Specs::Properties<Cairn::Network>({"name"}),
                          Specs::Properties<Cairn::DistributedVirtualSwitch>({"uuid"}),
                          Specs::Properties<Cairn::DistributedVirtualPortgroup>({"config.distributedVirtualSwitch"})},
                         reply);
   std::map<std::string, std::string> switchUuids; // switch identifier -> UUID
   // Switches are read in a first pass so that each portgroup finds its switch's UUID whatever
   // order the contents come in.
   for (ObjectContent* content : contents) {
      MoRef* obj = content->GetObj();
      if (!IsMoRefOfType(obj, Cairn::DistributedVirtualSwitch::StaticType())) {
         continue;
      }
      const ObjectContentParser parser(content, _logger.Get());
      std::string uuid;
      if (!parser.GetString("uuid", uuid)) {
         continue;
      }
      // The first UUID seen for a switch id stays.
      if (switchUuids.emplace(obj->GetId(), uuid).second) {
         LogInternal(_logger.Get(), 7, "Found DVS '%1' with MoId '%2'", uuid, obj->GetId());
      } else {
         LogInternal(_logger.Get(), 4, "Received duplicate DVS '%1'", obj->GetId());
      }
   }
   for (ObjectContent* content : contents) {
      MoRef* obj = content->GetObj();
      const ObjectContentParser parser(content, _logger.Get());
      std::string name;
      // The name is read for every object; an object without one gets an empty name.
      parser.GetString("name", name);
      // The portgroup test comes first, so an object that passes both the portgroup and the
      // network test goes to portgroups only.
      if (IsMoRefOfType(obj, Cairn::DistributedVirtualPortgroup::StaticType())) {
         LogInternal(_logger.Get(), 7, "Found DVPortgroup '%1' with MoId '%2'", name, obj->GetId());
         MoRef* dvs = nullptr;
         if (!parser.Get("config.distributedVirtualSwitch", dvs)) {
            LogInternal(_logger.Get(), 4, "Failed to retrieve DVS for DVPortgroup '%1'", obj->GetId());
            continue;
         }
         // A switch missing from the reply, or one without a UUID, leaves the portgroup out.
         auto uuid = switchUuids.find(dvs->GetId());
         if (uuid == switchUuids.end()) {
            LogInternal(_logger.Get(), 4, "Failed to retrieve UUID for DVS '%1'", dvs->GetId());
            continue;
         }
         if (!portgroups.emplace(obj, DVPortgroupInfo{name, uuid->second}).second) {
            LogInternal(_logger.Get(), 4, "Received duplicate DVPortgroup '%1'", obj->GetId());
         }
      } else if (IsMoRefOfType(obj, Cairn::Network::StaticType())) {
         LogInternal(_logger.Get(), 7, "Found network '%1' with MoId '%2'", name, obj->GetId());
         if (!networks.emplace(obj, name).second) {
            LogInternal(_logger.Get(), 4, "Received duplicate network '%1'", obj->GetId());
         }
      } else if (!IsMoRefOfType(obj, Cairn::DistributedVirtualSwitch::StaticType())) {
         LogInternal(_logger.Get(), 4, "Received object '%1' of unexpected type", obj->GetId());
      }
   }
   LogInternal(_logger.Get(), 6, "Retrieved %1 networks and %2 portgroups", networks.size(), portgroups.size());
}

} // namespace Dr
