#pragma once
// Inventory questions to the Hub, each answered by one (rarely two) property-collector retrievals
// whose traversal specs let the Hub walk the inventory and return only what is needed.

#include <common/hubConnection.h>

#include <basalt/logger.h>
#include <basalt/object.h>
#include <cairn/datastore.h>
#include <cairn/host.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dr {

// Holds the connection and a logger, caches nothing. Null or empty inputs are contract failures;
// server and transport errors pass through; incomplete objects in a reply (missing properties,
// unexpected types, duplicates, objects gone) are logged and skipped, never abort a listing.
class HubBrowser : public Basalt::ObjectImpl {
public:
   using MoRefRef = Basalt::Ref<Orrery::MoRef>;
   using MoRefSet = std::set<MoRefRef, Orrery::MoRef::Less>;
   template <typename T>
   using MoRefMap = std::map<MoRefRef, T, Orrery::MoRef::Less>;

   struct VmLocation {
      MoRefRef vm;
      std::string name;       // "name"
      std::string vmPathName; // "config.files.vmPathName"
      MoRefRef parent;        // "parent", the folder
      MoRefRef resourcePool;  // "resourcePool"; null for a template
   };
   struct HostInfo {
      MoRefRef host;
      Basalt::Ref<Orrery::DataArray> vms; // the host's "vm"; empty when unset
   };
   struct DVPortgroupInfo {
      std::string name;
      std::string switchUuid;
   };

   HubBrowser(HubConnection* conn, Basalt::Service::Logger* logger);

   bool GetVmLocation(Orrery::MoRef* vm, VmLocation& out);
   void GetVmLocations(Orrery::DataArray* vms, MoRefMap<VmLocation>& out);
   // The hosts of the compute resources that own the machines' resource pools. Nothing asked for
   // nothing: hosts stays as it is.
   void GetVmHosts(Orrery::DataArray* vms, Orrery::DataArray& hosts);
   void GetVmHosts(Orrery::MoRef* vm, Orrery::DataArray& hosts);
   void GetVmHostInfos(Orrery::DataArray* vms, std::vector<HostInfo>& out);
   // Only clusters: machines on standalone hosts add nothing.
   void GetVmClusters(const MoRefSet& vms, MoRefSet& out);
   void GetAllHosts(Orrery::DataArray& hosts);
   void GetResourcePoolHostInfos(Orrery::MoRef* rp, MoRefMap<Basalt::Ref<Cairn::HostRuntime>>& out);
   void GetResourcePoolHostSupportedHwVersions(Orrery::MoRef* rp, MoRefMap<std::set<std::string>>& out);
   void GetHostDatastores(Orrery::MoRef* host,
                          MoRefMap<std::pair<std::string, Basalt::Ref<Cairn::DatastoreMount>>>& out);
   void GetDatastoreHosts(Orrery::DataArray* datastores, Orrery::DataArray& mountingHosts, Orrery::DataArray& hosts);
   void GetAllDatastores(MoRefMap<Basalt::Ref<Cairn::DatastoreDetails>>& out);
   void GetDatastoreInfoAndMountPaths(Orrery::DataArray* datastores, MoRefMap<Basalt::Ref<Cairn::DatastoreDetails>>& infos,
                                      MoRefMap<std::string>& mountPaths);
   void GetAllNetworks(MoRefMap<std::string>& networks, MoRefMap<DVPortgroupInfo>& portgroups);
   // Every machine of the inventory that gives a whole location, in one retrieval.
   void GetAllVmLocations(MoRefMap<VmLocation>& out);
   // Every host of the inventory with its runtime state, in one retrieval.
   void GetAllHostRuntimes(MoRefMap<Basalt::Ref<Cairn::HostRuntime>>& out);

   // The filter of every datastore of the inventory with its "info".
   static void CreateAllDatastoresFilter(Basalt::Ref<Orrery::Core::PropertyCollector::FilterSpec>& out,
                                         Orrery::MoRef* rootFolder);

private:
   using ObjectSpecs = std::vector<Basalt::Ref<Orrery::Core::PropertyCollector::ObjectSpec>>;
   using PropertySpecs = std::vector<Basalt::Ref<Orrery::Core::PropertyCollector::PropertySpec>>;
   using ObjectContent = Orrery::Core::PropertyCollector::ObjectContent;

   // The contents of the reply, in order; a null reply gives none.
   std::vector<ObjectContent*> RetrieveProperties(const ObjectSpecs& objectSpecs, const PropertySpecs& propSpecs,
                                                  Basalt::Ref<Orrery::DataArray>& reply);
   void ExtractHosts(const std::vector<ObjectContent*>& contents, Orrery::DataArray& out);
   std::vector<ObjectContent*> CollectVmLocationProperties(Orrery::DataArray* vms, Basalt::Ref<Orrery::DataArray>& reply);
   bool ParseVmLocation(ObjectContent* content, VmLocation& out);
   void AddVmLocations(const std::vector<ObjectContent*>& contents, MoRefMap<VmLocation>& out);
   void AddHostRuntimes(const std::vector<ObjectContent*>& contents, MoRefMap<Basalt::Ref<Cairn::HostRuntime>>& out);

   const Basalt::Ref<HubConnection> _conn;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
};

// An optional property that the caller needs: Orrery::Fault::SystemError "Unexpected optional not
// set: <type>:<id>.<path>" when value is null.
void GetOptionalNotSetFault(Orrery::MoRef* obj, const std::string& propPath, Basalt::Ref<Orrery::Fault::SystemError>& out);
void CheckExpectedOptional(Orrery::Any* value, Orrery::MoRef* obj, const std::string& propPath,
                           Basalt::Service::Logger* logger);

} // namespace Dr
