#pragma once
// Throw-away types for the wire tests: a data type with a field of every kind, a subtype, an enum,
// a fault family, and a served object whose methods echo, fail, block or log in.

#include <orrery/activation.h>
#include <orrery/dataArray.h>
#include <orrery/faults.h>
#include <orrery/managedObject.h>
#include <orrery/method.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace WireTest {

using Basalt::Ref;
using Orrery::Any;
using Orrery::Boxed;
using Orrery::FieldInfo;
using Orrery::Type;

inline const Type& ColorType()
{
   static const Type& type = Type::DefineEnum("wiretest.Color", {"red", "green", "blue"});
   return type;
}

// A small data type and its subtype, for fields that hold a data object.
class Part : public Orrery::DataObject {
public:
   Part() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      static const Type& type = Type::DefineData("wiretest.Part", &DataObject::StaticType(),
                                                 {{"label", &Boxed<std::string>::StaticType(), true}},
                                                 [] { return Ref<Orrery::DataObject>(new Part); });
      return type;
   }

protected:
   explicit Part(const Type& type) : DataObject(type) {}
};

// Travels with xsi:type where a Part is declared.
class PartChild : public Part {
public:
   PartChild() : Part(StaticType()) {}
   static const Type& StaticType()
   {
      static const Type& type =
         Type::DefineData("wiretest.PartChild", &Part::StaticType(), {{"extra", &Boxed<int32_t>::StaticType(), true}},
                          [] { return Ref<Orrery::DataObject>(new PartChild); });
      return type;
   }
};

class Sample : public Orrery::DataObject {
public:
   Sample() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      static const Type& type = Type::DefineData(
         "wiretest.Sample", &DataObject::StaticType(),
         {
            {"flag", &Boxed<bool>::StaticType(), true},
            {"count", &Boxed<int32_t>::StaticType(), true},
            {"big", &Boxed<int64_t>::StaticType(), true},
            {"ratio", &Boxed<double>::StaticType(), true},
            {"name", &Boxed<std::string>::StaticType(), true},
            {"when", &Boxed<Basalt::System::DateTime>::StaticType(), true},
            {"color", &ColorType(), true},
            {"ref", &Orrery::MoRef::StaticType(), true},
            {"anything", &Type::Primitive(Orrery::TypeKind::Any), true},
            {"child", &Part::StaticType(), true},
            {"tags", &Type::ArrayOf(Boxed<std::string>::StaticType()), true},
            {"items", &Type::ArrayOf(Part::StaticType()), false},
         },
         [] { return Ref<Orrery::DataObject>(new Sample); });
      return type;
   }

protected:
   explicit Sample(const Type& type) : DataObject(type) {}
};

// A type with required fields, which a peer may not leave out.
class Stamp : public Orrery::DataObject {
public:
   Stamp() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      static const Type& type = Type::DefineData("wiretest.Stamp", &DataObject::StaticType(),
                                                 {{"label", &Boxed<std::string>::StaticType(), false},
                                                  {"serial", &Boxed<int32_t>::StaticType(), false},
                                                  {"final", &Boxed<bool>::StaticType(), true}},
                                                 [] { return Ref<Orrery::DataObject>(new Stamp); });
      return type;
   }
};

// A subtype: travels with xsi:type where a Sample is declared.
class SampleChild : public Sample {
public:
   SampleChild() : Sample(StaticType()) {}
   static const Type& StaticType()
   {
      static const Type& type =
         Type::DefineData("wiretest.SampleChild", &Sample::StaticType(), {{"extra", &Boxed<int32_t>::StaticType(), true}},
                          [] { return Ref<Orrery::DataObject>(new SampleChild); });
      return type;
   }
};

ORRERY_DECLARE_FAULT(SampleFault, Orrery::Fault::InvalidArgument)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(DeepFault, SampleFault)
ORRERY_END_FAULT;

inline const Type& EchoType()
{
   static const Type& type = Type::DefineManaged("wiretest.Echo", nullptr);
   return type;
}

struct EchoMethods {
   const Orrery::MethodInfo& echo;  // (value: Sample) -> Sample
   const Orrery::MethodInfo& echoAny; // (value: anyType) -> anyType
   const Orrery::MethodInfo& list; // (count: int) -> ArrayOfString, made lazily; a count below 0: -count items, then a fault
   const Orrery::MethodInfo& fail; // (faultType: string, message: string) -> nothing
   const Orrery::MethodInfo& block; // (key: string) -> string, returns once released
   const Orrery::MethodInfo& login; // (user: string) -> nothing
   const Orrery::MethodInfo& whoAmI; // () -> string: user name "|" certificate subject
   const Orrery::MethodInfo& logout; // () -> nothing
};

const EchoMethods& Methods();

// The served object of EchoType.
class Echo : public Orrery::ManagedObjectImpl, public Orrery::Invokable, public Basalt::ObjectImpl {
public:
   explicit Echo(std::string moId) : ManagedObjectImpl(std::move(moId)) {}
   const Type& GetType() const override { return EchoType(); }

   void _Invoke(const Orrery::MethodInfo& method, Orrery::Arguments& args, Ref<Any>& result) override;

   // Lets every blocked call return.
   void Release();
   // Waits until count calls are blocked.
   bool WaitBlocked(int count);
   int Blocked() const;

private:
   mutable std::mutex _mutex;
   std::condition_variable _changed;
   bool _released = false;
   int _blocked = 0;
};

} // namespace WireTest
