/*
 * Lists one kind of Hub inventory or resolves a datastore path, over a connection logged in with
 * credentials read from the command options. RunHubInventory builds a Listing from one HubBrowser
 * query, closes the connection and only then prints, so nothing is printed while the Hub is still
 * being asked. RunHubPath splits the path into its parts with DatastorePath. It then lets a
 * DatastoreCache learn from the given virtual machines and resolves the path's datastore name to a
 * reference, printing both through Record.
 */
#include "inventoryCommand.h"

#include "hubLogin.h"
#include "record.h"

#include <common/datastoreCache.h>
#include <common/datastorePath.h>
#include <common/hubBrowser.h>
#include <common/multiPropertyGetter.h>

#include <cairn/virtualMachine.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace DrCtl {

namespace {

using Basalt::Ref;
using Dr::HubBrowser;
using nlohmann::json;

// Rows of text cells printed as columns as wide as their widest cell, or as a JSON array of
// objects keyed by the column names.
class Listing {
public:
   // Each row added later is expected to hold at least one cell per column: Print reads row[i] for
   // every column index without checking the row's length.
   explicit Listing(std::vector<std::string> columns) : _columns(std::move(columns)) {}

   void Add(std::vector<std::string> row) { _rows.push_back(std::move(row)); }

   void Print(bool asJson) const
   {
      if (asJson) {
         json rows = json::array();
         for (const auto& row : _rows) {
            json object = json::object();
            for (size_t i = 0; i < _columns.size(); ++i) {
               object[_columns[i]] = row[i];
            }
            rows.push_back(object);
         }
         // Indented by two spaces; a listing with no rows prints an empty JSON array.
         std::printf("%s\n", rows.dump(2).c_str());
         return;
      }
      // A column is as wide as its longest cell, header included: header "vm" (2) with cells
      // "vm-7" (4) and "vm-12" (5) gives width 5.
      std::vector<size_t> widths;
      for (size_t i = 0; i < _columns.size(); ++i) {
         size_t width = _columns[i].size();
         for (const auto& row : _rows) {
            width = std::max(width, row[i].size());
         }
         widths.push_back(width);
      }
      PrintRow(_columns, widths);
      for (const auto& row : _rows) {
         PrintRow(row, widths);
      }
   }

private:
   static void PrintRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths)
   {
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
         // Every cell but the last is followed by enough spaces to reach its width plus two, so
         // with width 5 the cell "vm" gets 5 spaces and the next column starts at character 7. The
         // last cell gets no padding, so lines carry no trailing spaces.
         line += cells[i] + (i + 1 < cells.size() ? std::string(widths[i] - cells[i].size() + 2, ' ') : "");
      }
      std::printf("%s\n", line.c_str());
   }

   std::vector<std::string> _columns;
   std::vector<std::vector<std::string>> _rows;
};

// A null reference reads as "-", so an absent folder or resource pool still fills its column.
std::string IdOrDash(const Orrery::MoRef* ref)
{
   return ref != nullptr ? ref->GetId() : "-";
}

Listing Vms(HubBrowser& browser)
{
   HubBrowser::MoRefMap<HubBrowser::VmLocation> locations;
   browser.GetAllVmLocations(locations);
   Listing listing({"vm", "name", "folder", "resourcePool", "path"});
   for (const auto& [vm, location] : locations) {
      listing.Add({vm->GetId(), location.name, IdOrDash(location.parent.Get()), IdOrDash(location.resourcePool.Get()),
                   location.vmPathName});
   }
   return listing;
}

Listing Hosts(HubBrowser& browser)
{
   HubBrowser::MoRefMap<Ref<Cairn::HostRuntime>> runtimes;
   browser.GetAllHostRuntimes(runtimes);
   Listing listing({"host", "connection", "power", "maintenance"});
   for (const auto& [host, runtime] : runtimes) {
      listing.Add({host->GetId(), runtime->GetConnectionState(), runtime->GetPowerState(),
                   runtime->IsInMaintenanceMode() ? "yes" : "no"});
   }
   return listing;
}

Listing Datastores(HubBrowser& browser, Dr::HubConnection* connection, Basalt::Service::Logger* logger)
{
   HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> all;
   browser.GetAllDatastores(all);
   Listing listing({"datastore", "name", "capacity", "mountPath"});
   // With no datastores, no reference array is built and no capacity query is made; the listing
   // prints its header alone.
   if (all.empty()) {
      return listing;
   }
   // All references go into one array so that info, mount paths and capacities are each fetched
   // for every datastore in a single request.
   Ref<Orrery::DataArray> refs(new Orrery::DataArray(Orrery::MoRef::StaticType()));
   for (const auto& entry : all) {
      refs->Append(entry.first.Get());
   }
   HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> infos;
   HubBrowser::MoRefMap<std::string> paths;
   browser.GetDatastoreInfoAndMountPaths(refs.Get(), infos, paths);
   const Dr::MultiPropertyGetter capacities(refs.Get(), "summary.capacity", connection, logger,
                                            &Cairn::Datastore::StaticType());
   for (const auto& [datastore, info] : all) {
      // The capacity reads "-" both when the getter has no value and when the datastore vanished
      // between listing and query.
      Ref<Orrery::Boxed<int64_t>> capacity;
      bool known = false;
      try {
         known = capacities.Get(datastore.Get(), "summary.capacity", capacity);
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception&) {
         // gone since it was listed
      }
      // A datastore without a mount path reads "-".
      auto path = paths.find(datastore);
      listing.Add({datastore->GetId(), info->GetName(), known ? std::to_string(capacity->GetValue()) : "-",
                   path != paths.end() ? path->second : "-"});
   }
   return listing;
}

// Plain networks come first with "-" as their switch UUID; distributed portgroups follow with the
// UUID of their switch.
Listing Networks(HubBrowser& browser)
{
   HubBrowser::MoRefMap<std::string> networks;
   HubBrowser::MoRefMap<HubBrowser::DVPortgroupInfo> portgroups;
   browser.GetAllNetworks(networks, portgroups);
   Listing listing({"network", "name", "kind", "switchUuid"});
   for (const auto& [network, name] : networks) {
      listing.Add({network->GetId(), name, "network", "-"});
   }
   for (const auto& [portgroup, info] : portgroups) {
      listing.Add({portgroup->GetId(), info.name, "portgroup", info.switchUuid});
   }
   return listing;
}

// Null when the credentials cannot be read, which callers turn into exit code 1; a failed login
// throws to the caller instead.
Ref<Dr::HubConnection> LoggedInConnection(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   HubCredentials credentials;
   if (!ReadHubCredentials(options, credentials)) {
      return nullptr;
   }
   Ref<Dr::HubConnection> connection = ConnectToHub(options, logger);
   connection->LoginUser(credentials.user, credentials.password);
   return connection;
}

} // namespace

int RunHubInventory(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   // Anything but exactly one positional word leaves what empty, which fails the check below and
   // exits with 2.
   const std::string what = options.positional.size() == 1 ? options.positional[0] : std::string();
   if (what != "vms" && what != "hosts" && what != "datastores" && what != "networks") {
      std::fprintf(stderr, "drctl: hub inventory lists vms, hosts, datastores or networks\n");
      return 2;
   }
   Ref<Dr::HubConnection> connection = LoggedInConnection(options, logger);
   if (!connection) {
      return 1;
   }
   Ref<HubBrowser> browser(new HubBrowser(connection.Get(), logger));
   const Listing listing = what == "vms"          ? Vms(*browser)
                           : what == "hosts"      ? Hosts(*browser)
                           : what == "datastores" ? Datastores(*browser, connection.Get(), logger)
                                                  : Networks(*browser);
   // Closed before printing: every row is already gathered in the listing.
   connection->Close();
   listing.Print(options.Has("--json"));
   return 0;
}

int RunHubPath(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   if (options.positional.empty()) {
      std::fprintf(stderr, "drctl: hub path needs a datastore path\n");
      return 2;
   }
   const bool asJson = options.Has("--json");
   const Dr::DatastorePath path(options.positional[0]);
   Record parts;
   parts.Add("datastore:  ", "datastore", path.datastore())
      .Add("file path:  ", "filePath", path.filePath())
      .Add("leaf:       ", "leaf", path.leaf())
      .Add("branch:     ", "branch", path.branch_path().string());
   // A person sees the parts before the Hub is asked; a program gets one object at the end.
   if (!asJson) {
      parts.Print(false);
   }
   Ref<Dr::HubConnection> connection = LoggedInConnection(options, logger);
   if (!connection) {
      return 1;
   }
   Ref<Dr::DatastoreCache> cache(new Dr::DatastoreCache(connection.Get(), logger));
   // Every positional word after the path is taken as a virtual machine identifier and wrapped as
   // a VirtualMachine reference for the cache to learn from.
   for (auto vm = options.positional.begin() + 1; vm != options.positional.end(); ++vm) {
      cache->AddVm(Ref<Orrery::MoRef>(new Orrery::MoRef(Cairn::VirtualMachine::StaticType().GetName(), *vm)).Get());
   }
   const Ref<Orrery::MoRef> datastore = cache->GetRefByName(path.datastore());
   Ref<Dr::DatastoreFilePath> file(new Dr::DatastoreFilePath(datastore.Get(), path.filePath()));
   Record resolved;
   resolved.Add("reference:  ", "reference", Dr::GetAsString(file.Get()))
      .Add("resolved:   ", "resolved", Dr::ResolveDatastoreFilePath(file.Get(), cache.Get()));
   connection->Close();
   (asJson ? parts.Append(resolved) : resolved).Print(asJson);
   return 0;
}

} // namespace DrCtl
