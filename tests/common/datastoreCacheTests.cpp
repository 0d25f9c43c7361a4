/*
 * Tests DatastoreCache against a fixture hub whose objects the tests rename and delete, and whose
 * calls can be counted. Lookups go both by reference and by name. Virtual machines given to AddVm
 * stay pending until a name lookup loads their datastores, in identifier order. Tests check
 * caching, that pending set, failed loads, duplicate names, renames, wrong reference types and
 * concurrent use, using log lines at given levels.
 */
#include "inventoryFixture.h"

#include <common/datastoreCache.h>
#include <common/datastorePath.h>

#include <drtypes/faults.h>
#include <orrery/faults.h>

#include <thread>

namespace {

using namespace InventoryTest;
using Dr::DatastoreCache;

class DatastoreCacheTest : public HubFixture {
protected:
   // A new cache per test, built on the fixture's connection and logger.
   DatastoreCacheTest() : cache(new DatastoreCache(connection.Get(), log.Logger())) {}

   // Throws when the name is unknown, so callers that expect a miss use GetRefByName directly.
   std::string RefIdByName(const std::string& name) { return cache->GetRefByName(name)->GetId(); }

   Ref<DatastoreCache> cache;
};

TEST_F(DatastoreCacheTest, NameByReferenceIsReadOnceThenCached)
{
   // The first lookup costs exactly one hub call. The repeat and the reverse lookup by name cost
   // none.
   auto calls = hub.CountCalls();
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-2").Get()), "nfs-2");
   EXPECT_EQ(*calls, 1);
   EXPECT_TRUE(Logged("Datastore 'datastore-2' not found in the cache", 7));
   EXPECT_TRUE(Logged("Added datastore 'datastore-2:nfs-2' to the cache", 7));
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-2").Get()), "nfs-2");
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-2");
   EXPECT_EQ(*calls, 1);

   Ref<Dr::DatastoreFilePath> file(new Dr::DatastoreFilePath(Datastore("datastore-2").Get(), "app-01/app-01.cfg"));
   // The file path prints with the cached datastore name in brackets.
   EXPECT_EQ(Dr::ResolveDatastoreFilePath(file.Get(), cache.Get()), "[nfs-2] app-01/app-01.cfg");
}

TEST_F(DatastoreCacheTest, NameOnlyAPendingMachineCarriesLoadsThatMachineOnce)
{
   cache->AddVm(Vm("vm-101").Get());
   cache->AddVm(Vm("vm-104").Get());
   // vm-101 is loaded first (ordered by identifier) and does not carry nfs-2; vm-104 does.
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-2");
   EXPECT_TRUE(Logged("Added datastores for virtual machine 'vm-101' to the cache", 7));
   EXPECT_TRUE(Logged("Added datastores for virtual machine 'vm-104' to the cache", 7));
   // Once both machines are loaded, names from either are answered with no further hub call.
   auto calls = hub.CountCalls();
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-2");
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-1");
   EXPECT_EQ(*calls, 0);
   // Neither machine is pending any more.
   cache->RemoveVm(Vm("vm-104").Get());
   EXPECT_TRUE(Logged("Virtual machine 'vm-104' doesn't exist in the cache", 4));
}

TEST_F(DatastoreCacheTest, UnknownNameAfterEveryPendingMachineIsNotFound)
{
   cache->AddVm(Vm("vm-105").Get());
   // Every pending machine is loaded before the miss is reported at level 3.
   EXPECT_THROW(cache->GetRefByName("no-such-datastore"), Basalt::NotFoundException);
   EXPECT_TRUE(Logged("Datastore 'no-such-datastore' not found in the cache", 3));
   EXPECT_EQ(RefIdByName("local-host-21"), "datastore-4"); // learned on the way
}

TEST_F(DatastoreCacheTest, PendingSetTakesEachMachineOnceAndRemovalKeepsItsDatastores)
{
   cache->AddVm(Vm("vm-101").Get());
   cache->AddVm(Vm("vm-101").Get());
   EXPECT_TRUE(Logged("Virtual machine 'vm-101' already exists in the cache", 4));
   // Removed before any lookup, so its datastores are never loaded and the name is not found.
   cache->RemoveVm(Vm("vm-101").Get());
   EXPECT_THROW(cache->GetRefByName("shared-block-1"), Basalt::NotFoundException);

   cache->AddVm(Vm("vm-101").Get());
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-1");
   cache->AddVm(Vm("vm-105").Get());
   // Removing a loaded machine keeps the names already learned from it.
   cache->RemoveVm(Vm("vm-105").Get());
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-1");
}

TEST_F(DatastoreCacheTest, MachineWhoseLoadingFailsStaysPending)
{
   cache->AddVm(Vm("vm-104").Get());
   // The replaced collector throws, and the lookup passes the hub's fault through unchanged.
   ScriptCollector([]() -> Ref<Orrery::Any> {
      Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
      fault->SetFaultMessage("the inventory is busy");
      throw Orrery::Fault::SystemError::Exception(fault.Get());
   });
   EXPECT_THROW(cache->GetRefByName("nfs-2"), Orrery::Fault::SystemError::Exception);
   RestoreCollector();
   // After the collector is restored, vm-104 is still pending and loads on this lookup.
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-2");
}

TEST_F(DatastoreCacheTest, MachineTheHubNoLongerHasLeavesThePendingSet)
{
   cache->AddVm(Vm("vm-101").Get());
   cache->AddVm(Vm("vm-104").Get());
   // The deleted machine is dropped with a level-4 line, and the lookup goes on to vm-104.
   hub.Hub().Delete("vm-101");
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-2");
   EXPECT_TRUE(Logged("Virtual machine 'vm-101' no longer exists; dropped from the cache", 4));
}

TEST_F(DatastoreCacheTest, TwoLiveDatastoresWithOneNameAreAnInternalErrorAndChangeNothing)
{
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-1").Get()), "shared-block-1");
   // datastore-1 still holds the name on the hub, so the two live datastores truly clash.
   hub.Hub().Rename("datastore-2", "shared-block-1");
   try {
      cache->GetNameByRef(Datastore("datastore-2").Get());
      ADD_FAILURE() << "no fault";
   } catch (const Dr::Fault::InternalError::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(),
                "Can't add datastore 'shared-block-1' to the cache because it has the same name as datastore "
                "'datastore-1:shared-block-1'");
   }
   // The failed add leaves the earlier mapping in place, and it is served with no hub call.
   auto calls = hub.CountCalls();
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-1");
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-1").Get()), "shared-block-1");
   EXPECT_EQ(*calls, 0);
}

TEST_F(DatastoreCacheTest, RenamedHolderMovesToItsNewNameInsteadOfAFault)
{
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-1").Get()), "shared-block-1");
   // The two swap names on the Hub.
   hub.Hub().Rename("datastore-1", "swap");
   hub.Hub().Rename("datastore-2", "shared-block-1");
   hub.Hub().Rename("datastore-1", "nfs-2");
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-2").Get()), "shared-block-1");
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-2");
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-1");
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-1").Get()), "nfs-2");
}

TEST_F(DatastoreCacheTest, ChainOfRenamesIsFollowedToItsEnd)
{
   cache->GetNameByRef(Datastore("datastore-1").Get()); // shared-block-1
   cache->GetNameByRef(Datastore("datastore-2").Get()); // nfs-2
   // datastore-3 takes the name from datastore-1, which took nfs-2 from datastore-2, which is now
   // moved-on. All three must end up correct.
   hub.Hub().Rename("datastore-2", "moved-on");
   hub.Hub().Rename("datastore-1", "nfs-2");
   hub.Hub().Rename("datastore-3", "shared-block-1");
   EXPECT_EQ(cache->GetNameByRef(Datastore("datastore-3").Get()), "shared-block-1");
   EXPECT_EQ(RefIdByName("shared-block-1"), "datastore-3");
   EXPECT_EQ(RefIdByName("nfs-2"), "datastore-1");
   EXPECT_EQ(RefIdByName("moved-on"), "datastore-2");
}

TEST_F(DatastoreCacheTest, ReferenceOfAnotherTypeIsRefused)
{
   // A host reference is refused directly, and also when it is added as a machine and loaded by a
   // name lookup.
   EXPECT_THROW(cache->GetNameByRef(Host("host-11").Get()), Basalt::TypeMismatchException);
   cache->AddVm(Host("host-11").Get());
   EXPECT_THROW(cache->GetRefByName("nfs-2"), Basalt::TypeMismatchException);
}

TEST_F(DatastoreCacheTest, ThreadsShareOneCache)
{
   for (const char* vm : {"vm-101", "vm-102", "vm-104", "vm-105"}) {
      cache->AddVm(Vm(vm).Get());
   }
   const std::vector<std::pair<std::string, std::string>> expected = {
      {"datastore-1", "shared-block-1"}, {"datastore-2", "nfs-2"}, {"datastore-4", "local-host-21"}};
   std::vector<std::thread> threads;
   std::atomic<int> wrong{0};
   // Even threads look up by name and odd threads by reference. Index (t + round) % 3 spreads them
   // across the three pairs.
   for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
         for (int round = 0; round < 5; ++round) {
            const auto& [id, name] = expected[(t + round) % expected.size()];
            if ((t % 2 == 0 ? RefIdByName(name) : cache->GetNameByRef(Datastore(id).Get())) != (t % 2 == 0 ? id : name)) {
               ++wrong;
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong, 0);
   for (const auto& [id, name] : expected) {
      // Each pair is added exactly once, so concurrent misses never load it twice.
      EXPECT_EQ(LoggedCount("Added datastore '" + id + ":" + name + "' to the cache", 7), 1u);
   }
}

} // namespace
