/*
 * Tests the getter that reads chosen properties of several objects of one type from the property
 * collector in one call, and the parser that indexes a single object's content. The HubFixture
 * serves inventory objects and counts collector calls, and ScriptCollector replaces the
 * collector's reply with a scripted one. The getter must drop repeated references and retry
 * without objects that vanished, and it tells apart unset values, objects or paths never
 * requested, and type mismatches. It has to survive malformed replies and pass server faults
 * through. Contract breaches end the process.
 */
#include "inventoryFixture.h"

#include <common/multiPropertyGetter.h>
#include <common/objectContentParser.h>

#include <cairn/virtualMachine.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>

namespace {

using namespace InventoryTest;
using Dr::MultiPropertyGetter;

using GetterTest = HubFixture;

// The return value is ignored, so an unset name comes back as an empty string.
std::string NameOf(const MultiPropertyGetter& getter, MoRef* vm)
{
   std::string name;
   getter.GetString(vm, "name", name);
   return name;
}

TEST_F(GetterTest, ReadsEveryObjectOnceInOneCallAndSkipsRepeats)
{
   // The returned counter rises with each collector call made from here on.
   auto calls = hub.CountCalls();
   const MultiPropertyGetter getter(Refs({Vm("vm-101"), Vm("vm-102"), Vm("vm-101")}).Get(),
                                    std::vector<std::string>{"name", "config.template"}, connection.Get(), log.Logger());
   // vm-101 is listed twice, but the request goes out once with two objects.
   EXPECT_EQ(*calls, 1);
   EXPECT_EQ(NameOf(getter, Vm("vm-101").Get()), "web-01");
   EXPECT_EQ(NameOf(getter, Vm("vm-102").Get()), "db-01");
   Ref<Orrery::Boxed<bool>> isTemplate;
   ASSERT_TRUE(getter.Get(Vm("vm-102").Get(), "config.template", isTemplate));
   EXPECT_FALSE(isTemplate->GetValue());
   // The repeat is logged once at level 4, yet the timing line still counts all 3 references
   // given.
   EXPECT_EQ(LoggedCount("Skipping duplicate MoRef 'vm-101' in MultiPropertyGetter", 4), 1u);
   EXPECT_TRUE(log.Writer().WaitForContaining("'Retrieved 2 properties of 3 objects of type 'cairn.VirtualMachine'' took 0."));
   // The key is the object's id, a colon and the property path.
   EXPECT_EQ(MultiPropertyGetter::MakePropKey(Vm("vm-12").Get(), "summary.name"), "vm-12:summary.name");
}

TEST_F(GetterTest, VanishedObjectIsDroppedAndTheCallRepeatedWithoutIt)
{
   hub.Hub().Delete("vm-102");
   auto calls = hub.CountCalls();
   const MultiPropertyGetter getter(Refs({Vm("vm-101"), Vm("vm-102")}).Get(), "name", connection.Get(), log.Logger());
   // The first call fails on vm-102; the getter drops it and repeats the call with vm-101 alone.
   EXPECT_EQ(*calls, 2);
   EXPECT_EQ(NameOf(getter, Vm("vm-101").Get()), "web-01");
   Ref<Orrery::Any> value;
   // Asking for a dropped object throws not-found instead of returning false.
   EXPECT_THROW(getter.GetAny(Vm("vm-102").Get(), "name", value), Orrery::Fault::ManagedObjectNotFound::Exception);
   EXPECT_TRUE(Logged("Object 'vm-102' could not be found in MultiPropertyGetter::Get", 4));
}

TEST_F(GetterTest, EveryObjectVanishedGivesNoValuesAndNoError)
{
   hub.Hub().Delete("vm-101");
   hub.Hub().Delete("vm-102");
   // With every object gone, construction does not throw; each object is only listed as missing.
   const MultiPropertyGetter getter(Refs({Vm("vm-101"), Vm("vm-102")}).Get(), "name", connection.Get(), log.Logger());
   for (const char* id : {"vm-101", "vm-102"}) {
      std::string name;
      EXPECT_THROW(getter.GetString(Vm(id).Get(), "name", name), Orrery::Fault::ManagedObjectNotFound::Exception);
   }
   EXPECT_EQ(getter.GetMissingObjects().size(), 2u);
}

TEST_F(GetterTest, UnsetPropertyIsFalseAndTheThrowingFormNamesTypeObjectAndPath)
{
   // A template has no resource pool.
   const MultiPropertyGetter getter(Vm("vm-103").Get(), std::vector<std::string>{"name", "resourcePool"},
                                    connection.Get(), log.Logger());
   Ref<MoRef> pool;
   // Get returns false for a property that was requested but holds no value.
   EXPECT_FALSE(getter.Get(Vm("vm-103").Get(), "resourcePool", pool));
   try {
      // GetRequired instead throws an InternalError naming the type, the id and the path.
      getter.GetRequired(Vm("vm-103").Get(), "resourcePool", pool);
      ADD_FAILURE() << "no fault";
   } catch (const Dr::Fault::InternalError::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "Failed to retrieve property: cairn.VirtualMachine:vm-103.resourcePool");
   }
}

TEST_F(GetterTest, ObjectOrPropertyNotAskedForIsNotFound)
{
   const MultiPropertyGetter getter(Vm("vm-101").Get(), "name", connection.Get(), log.Logger());
   Ref<Orrery::Any> value;
   // Objects or paths that were not requested throw NotFoundException rather than returning false.
   EXPECT_THROW(getter.GetAny(Vm("vm-104").Get(), "name", value), Basalt::NotFoundException);
   EXPECT_THROW(getter.GetAny(Vm("vm-101").Get(), "config", value), Basalt::NotFoundException);
   // A value of another class than asked for is the runtime's cast error.
   Ref<MoRef> asRef;
   EXPECT_THROW(getter.Get(Vm("vm-101").Get(), "name", asRef), Basalt::TypeMismatchException);
}

TEST_F(GetterTest, RepeatedObjectAndMissingPropertyInAReplyAreLoggedAndSkipped)
{
   ScriptCollector([] {
      // vm-101 appears twice, vm-102 carries name twice and lacks config.template, and vm-999 was
      // never requested.
      return Contents({Content(Vm("vm-101").Get(), {{"name", Orrery::Box("first")}}),
                       Content(Vm("vm-102").Get(), {{"name", Orrery::Box("db")}, {"name", Orrery::Box("again")}},
                               {"config.template"}),
                       Content(Vm("vm-101").Get(), {{"name", Orrery::Box("last")}}),
                       Content(Vm("vm-999").Get(), {{"name", Orrery::Box("stranger")}})});
   });
   const MultiPropertyGetter getter(Refs({Vm("vm-101"), Vm("vm-102")}).Get(),
                                    std::vector<std::string>{"name", "config.template"}, connection.Get(), log.Logger());
   // The reply is walked from its end: the last content of an object wins.
   EXPECT_EQ(NameOf(getter, Vm("vm-101").Get()), "last");
   // Within one content the first of two equal paths is kept, so "db" beats "again".
   EXPECT_EQ(NameOf(getter, Vm("vm-102").Get()), "db");
   Ref<Orrery::Any> value;
   EXPECT_FALSE(getter.GetAny(Vm("vm-102").Get(), "config.template", value));
   // The earlier vm-101 content is treated as unexpected, because that object already has its
   // content.
   EXPECT_TRUE(Logged("Received properties for unexpected object 'vm-101'", 4));
   EXPECT_TRUE(Logged("Received properties for unexpected object 'vm-999'", 4));
   EXPECT_TRUE(Logged("Received unexpected property 'name' for object 'vm-102'", 4));
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve properties of 'vm-102': "));
}

TEST_F(GetterTest, ObjectWithoutContentHasNoValues)
{
   // vm-102 is missing from the reply, so its values are unset and the absence is logged.
   ScriptCollector([] { return Contents({Content(Vm("vm-101").Get(), {{"name", Orrery::Box("web")}})}); });
   const MultiPropertyGetter getter(Refs({Vm("vm-101"), Vm("vm-102")}).Get(), "name", connection.Get(), log.Logger());
   Ref<Orrery::Any> value;
   EXPECT_FALSE(getter.GetAny(Vm("vm-102").Get(), "name", value));
   EXPECT_TRUE(Logged("Didn't receive properties of object 'vm-102'", 4));
}

TEST_F(GetterTest, EmptyOrNullReplyIsAnInternalError)
{
   for (bool null : {true, false}) {
      // A null reply and an empty list both end construction with the same internal error.
      ScriptCollector([null] { return null ? Ref<Orrery::Any>() : Contents({}); });
      try {
         MultiPropertyGetter getter(Vm("vm-101").Get(), "name", connection.Get(), log.Logger());
         ADD_FAILURE() << "no fault";
      } catch (const Dr::Fault::InternalError::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetFaultMessage(), "Failed to retrieve remote object properties");
      }
   }
}

// A not-found fault for an object the call did not name cannot be cured by dropping that object:
// the same call would fail the same way for ever.
TEST_F(GetterTest, NotFoundFaultForAnObjectOutsideTheRequestEndsTheCall)
{
   // The counter is shared because the scripted function is stored as a copy.
   auto retrievals = std::make_shared<std::atomic<int>>(0);
   ScriptCollector([retrievals]() -> Ref<Orrery::Any> {
      if (++*retrievals > 3) {
         return Contents({}); // a looping getter would end here with another fault
      }
      Ref<Orrery::Fault::ManagedObjectNotFound> fault(new Orrery::Fault::ManagedObjectNotFound);
      fault->SetObj(Vm("vm-999").Get());
      throw Orrery::Fault::ManagedObjectNotFound::Exception(fault.Get());
   });
   EXPECT_THROW(MultiPropertyGetter(Refs({Vm("vm-101"), Vm("vm-102")}).Get(), "name", connection.Get(), log.Logger()),
                Orrery::Fault::ManagedObjectNotFound::Exception);
   // The fault names vm-999, which the call did not ask for, so it is rethrown after one retrieval
   // with no retry.
   EXPECT_EQ(*retrievals, 1);
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve remote object properties: "));
}

TEST_F(GetterTest, OtherServerErrorsAreLoggedAndPassed)
{
   // With the server stopped, whatever the call throws reaches the caller after being logged.
   hub.Soap().Stop();
   EXPECT_ANY_THROW(MultiPropertyGetter(Vm("vm-101").Get(), "name", connection.Get(), log.Logger()));
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve remote object properties: "));
}

TEST_F(GetterTest, ReadPropertyReadsOneValueAndRefusesAReferenceOfAnotherType)
{
   Ref<Orrery::Any> name =
      Dr::ReadProperty(connection.Get(), Vm("vm-105").Get(), Cairn::VirtualMachine::StaticType(), "name", log.Logger());
   EXPECT_EQ(Orrery::Unbox<std::string>(name.Get()), "local-01");
   // A property with no value gives a null result.
   EXPECT_FALSE(Dr::ReadProperty(connection.Get(), Vm("vm-103").Get(), Cairn::VirtualMachine::StaticType(),
                                 "resourcePool", log.Logger()));
   // A reference to a host does not match the virtual machine type and throws.
   EXPECT_THROW(Dr::ReadProperty(connection.Get(), Host("host-11").Get(), Cairn::VirtualMachine::StaticType(), "name",
                                 log.Logger()),
                Basalt::TypeMismatchException);
   Ref<MoRef> unknownType(new MoRef("cairn.NoSuchThing", "x-1"));
   // A type name the runtime does not know also gives a mismatch.
   EXPECT_THROW(Dr::CheckMoRefType(unknownType.Get(), Cairn::VirtualMachine::StaticType()), Basalt::TypeMismatchException);
}

using GetterDeathTest = GetterTest;

TEST_F(GetterDeathTest, ContractViolationsEndTheProcess)
{
   // Mixed object types, a repeated property and an empty object list each end the process.
   EXPECT_DEATH(MultiPropertyGetter(Refs({Vm("vm-101"), Host("host-11")}).Get(), "name", connection.Get(), log.Logger()),
                "Unexpected type of MoRef in MultiPropertyGetter");
   EXPECT_DEATH(MultiPropertyGetter(Vm("vm-101").Get(), std::vector<std::string>{"name", "name"}, connection.Get(),
                                    log.Logger()),
                "Duplicate property in MultiPropertyGetter");
   EXPECT_DEATH(MultiPropertyGetter(Refs({}).Get(), "name", connection.Get(), log.Logger()), "objectRefs");
}

TEST(ObjectContentParserTest, IndexesOneContentKeepingTheFirstOfTwoEqualPaths)
{
   TestSupport::LogCapture log;
   log.Logger()->SetLevel(7);
   Ref<PC::PropertyCollector::ObjectContent> content =
      Content(Vm("vm-1").Get(), {{"name", Orrery::Box("one")}, {"name", Orrery::Box("two")}, {"config.template", Orrery::Box(true)}},
              {"resourcePool"});
   const Dr::ObjectContentParser parser(content.Get(), log.Logger());
   EXPECT_TRUE(MoRef::AreEqual(parser.GetObjectRef(), Vm("vm-1").Get()));
   std::string name;
   // The first "name" wins here, and the repeat is logged at level 4.
   EXPECT_TRUE(parser.GetString("name", name));
   EXPECT_EQ(name, "one");
   // A value of another type returns false and leaves the output cleared.
   EXPECT_FALSE(parser.GetString("config.template", name)); // not a string
   EXPECT_TRUE(name.empty());
   EXPECT_FALSE(parser.GetString("resourcePool", name));
   EXPECT_TRUE(log.Writer().Contains("Received duplicate property 'name' for object 'vm-1'", 4));
   EXPECT_TRUE(log.Writer().Contains("Found 2 properties for object 'vm-1'", 7));
   EXPECT_TRUE(log.Writer().Contains("Property 'resourcePool' not found for object 'vm-1'", 7));
   // The unset resourcePool property produces a failure line for the object.
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve properties of 'vm-1':\n"));
}

} // namespace
