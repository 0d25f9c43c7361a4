/*
 * Tests method faults: each fault type's Throw, called here through a MethodFault pointer, raises
 * that type's own Exception class. The tests check which exception types catch it, what message
 * and location it reports, that it keeps its fault alive, and how fault types are registered by
 * name with their base and fields. CaughtAs wraps one throw in a single typed catch, so each catch
 * type can be tested on its own. Maker lets the table build a fresh fault for each case.
 */
#include <cairn/faults.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>
#include <orrery/methodFault.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

using Basalt::Ref;
using Orrery::MethodFault;
using Orrery::Type;
namespace Fault = Orrery::Fault;

namespace {

// Throws fault through the base class's virtual Throw, as code that only knows MethodFault does.
void ThrowThroughBase(MethodFault* fault)
{
   fault->Throw();
}

// Which of the given catch clauses caught what ThrowThroughBase threw: each probe rethrows into a
// single catch of one exception type.
template <typename E>
bool CaughtAs(MethodFault* fault)
{
   // Returns true only when the exception matches E; any other exception is swallowed, so a probe
   // never lets a throw escape the test. Each call throws again from the same fault object.
   try {
      ThrowThroughBase(fault);
   } catch (const E&) {
      return true;
   } catch (...) {
   }
   return false;
}

struct FaultCase {
   // The registered name, compared with GetType().GetName() and used as the trace label.
   const char* typeName;
   std::function<Ref<MethodFault>()> make;
   // Whether the thrown exception is caught as each of these types.
   bool asMethodFault;
   bool asRuntimeFault;
   bool asInvalidArgument;
   bool asSystemError;
   bool asHubFault;
   bool asInvalidState;
   bool asInternalError;
};

template <typename F>
std::function<Ref<MethodFault>()> Maker()
{
   // Each call of the returned function makes a new F held by a Ref.
   return [] { return Ref<MethodFault>(new F); };
}

TEST(MethodFaultTest, ThrowRaisesTheMostDerivedExceptionCatchableAsEveryBase)
{
   // Each row gives the seven catch results in the order checked below. InvalidState, for example,
   // is caught as MethodFault, HubFault and InvalidState but not as RuntimeFault, because its
   // chain of bases goes through HubFault.
   const FaultCase cases[] = {
      {"orrery.MethodFault", Maker<MethodFault>(), true, false, false, false, false, false, false},
      {"orrery.fault.RuntimeFault", Maker<Fault::RuntimeFault>(), true, true, false, false, false, false, false},
      {"orrery.fault.InvalidArgument", Maker<Fault::InvalidArgument>(), true, true, true, false, false, false, false},
      {"orrery.fault.SystemError", Maker<Fault::SystemError>(), true, true, false, true, false, false, false},
      {"orrery.fault.NotImplemented", Maker<Fault::NotImplemented>(), true, true, false, false, false, false, false},
      {"orrery.fault.InvalidProperty", Maker<Fault::InvalidProperty>(), true, false, false, false, false, false, false},
      {"cairn.fault.HubFault", Maker<Cairn::Fault::HubFault>(), true, false, false, false, true, false, false},
      {"cairn.fault.InvalidState", Maker<Cairn::Fault::InvalidState>(), true, false, false, false, true, true, false},
      {"dr.fault.InternalError", Maker<Dr::Fault::InternalError>(), true, false, false, false, false, false, true},
   };
   for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.typeName);
      Ref<MethodFault> fault = c.make();
      EXPECT_EQ(fault->GetType().GetName(), c.typeName);
      EXPECT_EQ(CaughtAs<MethodFault::Exception>(fault.Get()), c.asMethodFault);
      EXPECT_EQ(CaughtAs<Fault::RuntimeFault::Exception>(fault.Get()), c.asRuntimeFault);
      EXPECT_EQ(CaughtAs<Fault::InvalidArgument::Exception>(fault.Get()), c.asInvalidArgument);
      EXPECT_EQ(CaughtAs<Fault::SystemError::Exception>(fault.Get()), c.asSystemError);
      EXPECT_EQ(CaughtAs<Cairn::Fault::HubFault::Exception>(fault.Get()), c.asHubFault);
      EXPECT_EQ(CaughtAs<Cairn::Fault::InvalidState::Exception>(fault.Get()), c.asInvalidState);
      EXPECT_EQ(CaughtAs<Dr::Fault::InternalError::Exception>(fault.Get()), c.asInternalError);
      // These last three checks hold for every row, so the table has no columns for them.
      EXPECT_TRUE(CaughtAs<Basalt::Throwable>(fault.Get()));
      EXPECT_TRUE(CaughtAs<std::exception>(fault.Get()));
      EXPECT_FALSE(CaughtAs<Basalt::Exception>(fault.Get())) << "faults are not runtime exceptions";
   }
}

TEST(MethodFaultTest, TheExceptionCarriesTheFaultThatWasThrown)
{
   Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument);
   fault->SetFaultMessage("count must be positive");
   fault->SetInvalidProperty("count");
   try {
      ThrowThroughBase(fault.Get());
   } catch (const Fault::InvalidArgument::Exception& e) {
      // The static_assert fixes GetFault's return type to the derived pointer, so
      // GetInvalidProperty needs no cast. The message is the type name, a colon and the fault
      // message. Where is empty because no file or line was given.
      static_assert(std::is_same_v<decltype(e.GetFault()), Fault::InvalidArgument*>);
      EXPECT_EQ(e.GetFault(), fault.Get());
      EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "count");
      EXPECT_EQ(e.GetMessage(), "orrery.fault.InvalidArgument: count must be positive");
      EXPECT_STREQ(e.what(), "orrery.fault.InvalidArgument: count must be positive");
      EXPECT_EQ(e.Where(), "");
   }
}

TEST(MethodFaultTest, AFaultWithoutMessageIsDescribedByItsTypeName)
{
   Ref<MethodFault> fault(new Fault::NotImplemented);
   try {
      fault->Throw();
   } catch (const MethodFault::Exception& e) {
      EXPECT_EQ(e.GetMessage(), "orrery.fault.NotImplemented");
      EXPECT_EQ(e.GetFault(), fault.Get());
   }
   // A null fault is described as "(null fault)", and a file and line given to the constructor
   // read as "file:line".
   EXPECT_EQ(MethodFault::Exception(nullptr).GetMessage(), "(null fault)");
   EXPECT_EQ(MethodFault::Exception(nullptr, "src/x.cpp", 3).Where(), "src/x.cpp:3");
}

TEST(MethodFaultTest, TheExceptionKeepsTheFaultAlive)
{
   MethodFault::Exception* kept = nullptr;
   try {
      // This Ref ends when the try block is left by the throw, so the copied exception is then the
      // fault's only holder, as the count of 1 shows.
      Ref<Fault::SystemError> fault(new Fault::SystemError);
      fault->SetReason("disk full");
      fault->Throw();
   } catch (const MethodFault::Exception& e) {
      kept = new MethodFault::Exception(e);
   }
   ASSERT_NE(kept, nullptr);
   auto* fault = dynamic_cast<Fault::SystemError*>(kept->GetFault());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->GetReason(), "disk full");
   EXPECT_EQ(fault->GetRefCount(), 1);
   delete kept;
}

TEST(MethodFaultTest, FaultTypesFormAHierarchyRegisteredByName)
{
   struct Case {
      const char* name;
      const char* base;
      std::vector<std::string> extraFields;
   };
   // Each row gives a registered name, its direct base and its field names in order. faultMessage
   // comes first in every list, so GetFields includes inherited fields, base fields first.
   const Case cases[] = {
      {"orrery.MethodFault", "orrery.DataObject", {"faultMessage"}},
      {"orrery.fault.RuntimeFault", "orrery.MethodFault", {"faultMessage"}},
      {"orrery.fault.InvalidArgument", "orrery.fault.RuntimeFault", {"faultMessage", "invalidProperty"}},
      {"orrery.fault.ManagedObjectNotFound", "orrery.fault.RuntimeFault", {"faultMessage", "obj"}},
      {"orrery.fault.NotImplemented", "orrery.fault.RuntimeFault", {"faultMessage"}},
      {"orrery.fault.RequestCanceled", "orrery.fault.RuntimeFault", {"faultMessage"}},
      {"orrery.fault.SystemError", "orrery.fault.RuntimeFault", {"faultMessage", "reason"}},
      {"orrery.fault.InvalidProperty", "orrery.MethodFault", {"faultMessage", "name"}},
      {"cairn.fault.HubFault", "orrery.MethodFault", {"faultMessage"}},
      {"cairn.fault.InvalidState", "cairn.fault.HubFault", {"faultMessage"}},
      {"dr.fault.InternalError", "orrery.MethodFault", {"faultMessage"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Type* type = Type::Find(c.name);
      ASSERT_NE(type, nullptr);
      ASSERT_NE(type->GetBase(), nullptr);
      EXPECT_EQ(type->GetBase()->GetName(), c.base);
      EXPECT_TRUE(type->IsA(MethodFault::StaticType()));
      std::vector<std::string> fields;
      for (const auto& f : type->GetFields()) {
         fields.push_back(f.name);
      }
      EXPECT_EQ(fields, c.extraFields);
   }
}

// A fault made from its registered name (as a decoder does) still throws its own exception type.
TEST(MethodFaultTest, AFaultMadeByNameThrowsItsOwnException)
{
   // The fault is built from its name alone and obj is filled through SetField, as a decoder would
   // do it. Throw must still raise ManagedObjectNotFound::Exception; anything else falls through
   // to FAIL.
   Ref<Orrery::DataObject> made = Type::Find("orrery.fault.ManagedObjectNotFound")->CreateInstance();
   auto* fault = dynamic_cast<MethodFault*>(made.Get());
   ASSERT_NE(fault, nullptr);
   made->SetField("obj", Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.Task", "task-1")).Get());
   try {
      fault->Throw();
   } catch (const Fault::ManagedObjectNotFound::Exception& e) {
      ASSERT_NE(e.GetFault()->GetObj(), nullptr);
      EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "task-1");
      return;
   } catch (...) {
   }
   FAIL() << "not thrown as ManagedObjectNotFound";
}

TEST(MethodFaultTest, ThrowFaultMakesAndThrowsTheNamedFault)
{
   try {
      // Caught through the base HubFault exception: the cast shows the thrown fault is an
      // InvalidState, held only by the exception.
      Orrery::ThrowFault<Cairn::Fault::InvalidState>("not now");
   } catch (const Cairn::Fault::HubFault::Exception& e) {
      auto* fault = dynamic_cast<Cairn::Fault::InvalidState*>(e.GetFault());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->GetFaultMessage(), "not now");
      EXPECT_EQ(fault->GetRefCount(), 1);
   }
   try {
      Orrery::ThrowFault<Fault::RequestCanceled>();
   } catch (const Fault::RequestCanceled::Exception& e) {
      // With no message given, the faultMessage field stays null.
      EXPECT_EQ(e.GetFault()->GetField("faultMessage"), nullptr);
   }
}

} // namespace
