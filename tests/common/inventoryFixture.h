/*
 * Builds what an inventory test needs: typed managed-object references, arrays of them, and
 * property-collector replies made from (path, value) pairs and missing paths. HubFixture does its
 * setup in its constructor: it starts the simulator, captures the log and logs a connection in. A
 * test may then swap the Hub's collector for a scripted one with ScriptCollector, and may call it
 * again to change the script. The real collector comes back at RestoreCollector, or at the latest
 * in the destructor. Each Content is one object's part of a reply, and Contents packs several into
 * the value a script's reply function returns.
 */
#pragma once
// A simulated Hub with the default inventory and a logged-in connection to it, for the inventory
// tests; and a collector whose replies the test scripts, for what the simulator never answers.

#include <integration/simulatedHub.h>

#include <common/hubConnection.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace InventoryTest {

using Basalt::Ref;
using Orrery::MoRef;
namespace PC = Orrery::Core;

// Each helper wraps id, unchanged, in a reference of one fixed managed-object type.
inline Ref<MoRef> Vm(const std::string& id) { return new MoRef("cairn.VirtualMachine", id); }
inline Ref<MoRef> Datastore(const std::string& id) { return new MoRef("cairn.Datastore", id); }
inline Ref<MoRef> Host(const std::string& id) { return new MoRef("cairn.HostSystem", id); }

// Packs refs, in their given order, into one array typed as MoRef.
inline Ref<Orrery::DataArray> Refs(const std::vector<Ref<MoRef>>& refs)
{
   Ref<Orrery::DataArray> array(new Orrery::DataArray(MoRef::StaticType()));
   for (const Ref<MoRef>& ref : refs) {
      array->Append(ref.Get());
   }
   return array;
}

class HubFixture : public ::testing::Test {
protected:
   // Only hub is named here, but members are built in declaration order. So configuration exists
   // before hub, and log exists before the connection that is created with its logger.
   explicit HubFixture(ConnectionsTest::SimulatedHub::Options options = {}) : hub(options)
   {
      log.Logger()->SetLevel(7);
      // The connection is made and logged in before any test body runs, so a later ScriptCollector
      // call affects only calls made after it, never the login.
      Dr::CreateHubConnection(hub.Factory().Get(), log.Logger(), connection);
      connection->LoginUser("alice", "wonderland");
   }
   // Runs before the members are destroyed, so the real collector goes back into the adapter
   // server while hub still exists.
   ~HubFixture() override { RestoreCollector(); }

   // Both query the writer captured by log, by message and level.
   bool Logged(const std::string& message, int level) const { return log.Writer().Contains(message, level); }
   size_t LoggedCount(const std::string& message, int level) const { return log.Writer().Count(message, level); }

   // From now on the Hub's collector answers every RetrieveContents with what reply gives.
   void ScriptCollector(std::function<Ref<Orrery::Any>()> reply)
   {
      Orrery::AdapterServer& server = hub.Hub().GetAdapterServer();
      // Only the first script saves the real collector. Later scripts unregister the previous
      // scripted object instead, so _realCollector always holds the original and is never
      // overwritten by a scripted one.
      if (!_realCollector) {
         // A failed ASSERT_TRUE ends this helper, not the test, and leaves no script installed.
         ASSERT_TRUE(server.LookupObject(HubSim::Hub::PropertyCollectorId, _realCollector));
         server.UnregisterObject(_realCollector.Get());
      } else {
         server.UnregisterObject(_scripted.Get());
      }
      // The scripted object takes the real collector's id. Only RetrieveContents gets a handler,
      // open to anonymous access, and the handler holds its own copy of reply.
      _scripted = new HubSim::ServedObject(PC::PropertyCollector::StaticType(), HubSim::Hub::PropertyCollectorId, nullptr);
      _scripted->Handle(PC::PropertyCollector::RetrieveContentsMethod(), HubSim::CallGate::Access::Anonymous,
                        [reply](Orrery::Arguments&) { return reply(); });
      server.RegisterObject(_scripted.Get());
   }

   void RestoreCollector()
   {
      // A null _realCollector means no script is installed, so a second call, as from the
      // destructor after an explicit one, does nothing.
      if (_realCollector) {
         Orrery::AdapterServer& server = hub.Hub().GetAdapterServer();
         server.UnregisterObject(_scripted.Get());
         server.RegisterObject(_realCollector.Get());
         _realCollector = nullptr;
      }
   }

   ConnectionsTest::ScratchConfiguration configuration;
   ConnectionsTest::SimulatedHub hub;
   TestSupport::LogCapture log;
   Ref<Dr::HubConnection> connection;

private:
   // Set only while a script is installed; it holds the real collector while that collector is
   // unregistered from the server.
   Ref<Orrery::ManagedObject> _realCollector;
   Ref<HubSim::ServedObject> _scripted;
};

// One content of a scripted reply: the object and its (path, value) pairs, in order.
inline Ref<PC::PropertyCollector::ObjectContent> Content(MoRef* obj,
                                                         const std::vector<std::pair<std::string, Ref<Orrery::Any>>>& props,
                                                         const std::vector<std::string>& missing = {})
{
   Ref<PC::PropertyCollector::ObjectContent> content(new PC::PropertyCollector::ObjectContent(obj));
   Ref<Orrery::DataArray> propSet(new Orrery::DataArray(PC::PropertyCollector::DynamicProperty::StaticType()));
   for (const auto& [path, value] : props) {
      propSet->Append(new PC::PropertyCollector::DynamicProperty(path, value.Get()));
   }
   // Pairs go in exactly as given, so their order and any duplicates reach the reply unchanged.
   content->SetPropSet(propSet.Get());
   // With no missing paths the content gets no missing set at all, rather than an empty one.
   if (!missing.empty()) {
      Ref<Orrery::DataArray> missingSet(new Orrery::DataArray(PC::PropertyCollector::MissingProperty::StaticType()));
      for (const std::string& path : missing) {
         // Each missing path gets its own SystemError, whose message is "unreadable".
         Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
         fault->SetFaultMessage("unreadable");
         missingSet->Append(new PC::PropertyCollector::MissingProperty(path, fault.Get()));
      }
      content->SetMissingSet(missingSet.Get());
   }
   return content;
}

// Returned as Any so it can be the result of a ScriptCollector reply function; the contents keep
// their order.
inline Ref<Orrery::Any> Contents(const std::vector<Ref<PC::PropertyCollector::ObjectContent>>& contents)
{
   Ref<Orrery::DataArray> array(new Orrery::DataArray(PC::PropertyCollector::ObjectContent::StaticType()));
   for (const auto& content : contents) {
      array->Append(content.Get());
   }
   return array;
}

} // namespace InventoryTest
