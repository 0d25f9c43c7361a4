/*
 * Exercises the type registry through a small DataObject hierarchy defined here. Each class's
 * StaticType binds a function-local static reference, so its DefineData call runs once, on first
 * use. The call names the base type, the type's own fields as name, type and optional flag, and a
 * factory. The tests check that primitives, boxed values and data, array, enum and managed types
 * are found by name. They also check that fields list inherited ones first, that IsA walks the
 * base chain, that a taken name is refused, and that CreateInstance builds the most derived
 * object.
 */
#include <orrery/any.h>
#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/moRef.h>
#include <orrery/type.h>

#include <basalt/exception.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using Orrery::Boxed;
using Orrery::DataObject;
using Orrery::FieldInfo;
using Orrery::Type;
using Orrery::TypeKind;

namespace {

// A small hierarchy: Vehicle <- Car <- SportsCar, and Vehicle <- Boat.
class Vehicle : public DataObject {
public:
   // Passes its own type to DataObject, so a plain Vehicle reports Vehicle. Derived classes go
   // through the protected constructor instead, so an object reports its most derived type.
   Vehicle() : DataObject(StaticType()) {}
   // The reference is bound once, on the first call, so DefineData runs only once per process. A
   // second DefineData of the same name would throw AlreadyExistsException, as
   // ARegisteredNameCannotBeDefinedAgain shows.
   static const Type& StaticType()
   {
      // Each field is a name, a type and whether it is optional: name is required, wheels is
      // optional. The lambda is the factory that CreateInstance calls.
      static const Type& type = Type::DefineData(
         "typeTests.Vehicle", &DataObject::StaticType(),
         {{"name", &Boxed<std::string>::StaticType(), false}, {"wheels", &Boxed<int32_t>::StaticType(), true}},
         [] { return Basalt::Ref<DataObject>(new Vehicle); });
      return type;
   }

protected:
   // Lets a subclass hand its own type up the chain; without it, a Car would report Vehicle's type
   // from GetType.
   explicit Vehicle(const Type& type) : DataObject(type) {}
};

class Car : public Vehicle {
public:
   Car() : Vehicle(StaticType()) {}
   static const Type& StaticType()
   {
      // Evaluating &Vehicle::StaticType() here registers the base before Car, whichever type a
      // test asks for first. Car adds one required field, doors, after its base's fields.
      static const Type& type =
         Type::DefineData("typeTests.Car", &Vehicle::StaticType(), {{"doors", &Boxed<int32_t>::StaticType(), false}},
                          [] { return Basalt::Ref<DataObject>(new Car); });
      return type;
   }

protected:
   explicit Car(const Type& type) : Vehicle(type) {}
};

// Has no protected constructor because nothing derives from it in these tests.
class SportsCar : public Car {
public:
   SportsCar() : Car(StaticType()) {}
   static const Type& StaticType()
   {
      // Adds the optional double topSpeed, which becomes the fourth field because the three
      // inherited ones come first.
      static const Type& type = Type::DefineData(
         "typeTests.SportsCar", &Car::StaticType(), {{"topSpeed", &Boxed<double>::StaticType(), true}},
         [] { return Basalt::Ref<DataObject>(new SportsCar); });
      return type;
   }
};

const Type& BoatType()
{
   // A null factory: Boat is registered and found by name, but CreateInstance gives an empty Ref.
   // As a sibling of Car under Vehicle, it gives IsA a branch that is off Car's chain.
   static const Type& type = Type::DefineData("typeTests.Boat", &Vehicle::StaticType(),
                                              {{"sails", &Boxed<bool>::StaticType(), false}}, nullptr);
   return type;
}

// Collects field names in the order GetFields gives them, so tests can compare whole lists,
// inherited fields included.
std::vector<std::string> FieldNames(const Type& type)
{
   std::vector<std::string> names;
   for (const FieldInfo& f : type.GetFields()) {
      names.push_back(f.name);
   }
   return names;
}

TEST(TypeTest, PrimitivesAreRegisteredOnceByName)
{
   struct Case {
      TypeKind kind;
      const char* name;
   };
   // Each primitive kind is paired with the name it is registered under. The spellings differ in
   // case style between entries, and Find matches them exactly.
   const Case cases[] = {
      {TypeKind::Boolean, "boolean"}, {TypeKind::Int, "int"},       {TypeKind::Long, "long"},
      {TypeKind::Double, "double"},   {TypeKind::String, "string"}, {TypeKind::DateTime, "dateTime"},
      {TypeKind::MoRef, "MoRef"},                  {TypeKind::Any, "anyType"},
   };
   for (const Case& c : cases) {
      const Type& type = Type::Primitive(c.kind);
      EXPECT_EQ(type.GetName(), c.name);
      EXPECT_EQ(type.GetKind(), c.kind);
      // Asking twice gives the same object, which is why types are compared by address throughout.
      EXPECT_EQ(&Type::Primitive(c.kind), &type);
      EXPECT_EQ(Type::Find(c.name), &type);
      EXPECT_EQ(type.GetBase(), nullptr);
      EXPECT_TRUE(type.GetFields().empty());
      // Primitives carry no factory, so CreateInstance gives an empty Ref.
      EXPECT_FALSE(type.CreateInstance());
   }
}

TEST(TypeTest, BoxedValuesUseThePrimitiveTypes)
{
   // Boxed<T>::StaticType is the primitive type object itself. A field declared with a Boxed type
   // and a value made by Box therefore compare equal by address.
   EXPECT_EQ(&Boxed<bool>::StaticType(), &Type::Primitive(TypeKind::Boolean));
   EXPECT_EQ(&Boxed<int32_t>::StaticType(), &Type::Primitive(TypeKind::Int));
   EXPECT_EQ(&Boxed<int64_t>::StaticType(), &Type::Primitive(TypeKind::Long));
   EXPECT_EQ(&Boxed<double>::StaticType(), &Type::Primitive(TypeKind::Double));
   EXPECT_EQ(&Boxed<std::string>::StaticType(), &Type::Primitive(TypeKind::String));
   EXPECT_EQ(&Boxed<Basalt::System::DateTime>::StaticType(), &Type::Primitive(TypeKind::DateTime));
   EXPECT_EQ(&Orrery::MoRef::StaticType(), &Type::Primitive(TypeKind::MoRef));
   // Box deduces the kind from its argument: the literal 7 becomes Int, and a string literal
   // becomes String rather than a pointer type.
   EXPECT_EQ(&Orrery::Box(7)->GetType(), &Type::Primitive(TypeKind::Int));
   EXPECT_EQ(&Orrery::Box("text")->GetType(), &Type::Primitive(TypeKind::String));
}

TEST(TypeTest, KindsWithoutAPrimitiveAreRefused)
{
   // These four kinds are made only by DefineEnum, DefineData, ArrayOf or DefineManaged, so
   // Primitive throws InvalidArgumentException. The kind is streamed as a number to name the
   // failing case.
   for (TypeKind kind : {TypeKind::Enum, TypeKind::DataObject, TypeKind::Array, TypeKind::ManagedObject}) {
      EXPECT_THROW(Type::Primitive(kind), Basalt::InvalidArgumentException) << static_cast<int>(kind);
   }
}

TEST(TypeTest, DataTypesListTheirBasesFieldsFirst)
{
   const Type& sports = SportsCar::StaticType();
   EXPECT_EQ(sports.GetName(), "typeTests.SportsCar");
   EXPECT_EQ(sports.GetKind(), TypeKind::DataObject);
   EXPECT_EQ(sports.GetBase(), &Car::StaticType());
   // Traced: Vehicle gives name and wheels, Car appends doors, and SportsCar appends topSpeed.
   // Each level keeps its bases' fields first, in their order.
   EXPECT_EQ(FieldNames(sports), (std::vector<std::string>{"name", "wheels", "doors", "topSpeed"}));
   EXPECT_EQ(FieldNames(Car::StaticType()), (std::vector<std::string>{"name", "wheels", "doors"}));
   EXPECT_EQ(FieldNames(Vehicle::StaticType()), (std::vector<std::string>{"name", "wheels"}));
   EXPECT_TRUE(FieldNames(DataObject::StaticType()).empty());

   // Index 3 is topSpeed, declared double and optional. Index 2 is Car's doors, which is required,
   // so the flag travels with the inherited field.
   EXPECT_EQ(sports.GetFields()[3].type, &Boxed<double>::StaticType());
   EXPECT_TRUE(sports.GetFields()[3].optional);
   EXPECT_FALSE(sports.GetFields()[2].optional);
}

TEST(TypeTest, FindFieldGivesTheIndexOrMinusOne)
{
   const Type& sports = SportsCar::StaticType();
   struct Case {
      const char* name;
      int index;
   };
   // FindField returns the position in the full, inherited list, and matching is exact. TopSpeed
   // differs in case and gives -1, the empty name gives -1, and Boat's sails, on a sibling type,
   // gives -1.
   for (const Case& c : {Case{"name", 0}, Case{"wheels", 1}, Case{"doors", 2}, Case{"topSpeed", 3},
                         Case{"TopSpeed", -1}, Case{"", -1}, Case{"sails", -1}}) {
      EXPECT_EQ(sports.FindField(c.name), c.index) << c.name;
   }
   // A base type never sees fields its subtypes add.
   EXPECT_EQ(Vehicle::StaticType().FindField("doors"), -1);
}

TEST(TypeTest, IsAFollowsTheBaseChain)
{
   const Type& vehicle = Vehicle::StaticType();
   const Type& car = Car::StaticType();
   const Type& sports = SportsCar::StaticType();
   const Type& boat = BoatType();
   const Type& data = DataObject::StaticType();
   struct Case {
      const Type& type;
      const Type& other;
      bool expected;
   };
   // IsA holds for the type itself and for every ancestor up to DataObject, but never downward or
   // across siblings: Boat is a Vehicle but not a Car. A primitive has no base, so it is not a
   // DataObject.
   const Case cases[] = {
      {sports, sports, true}, {sports, car, true},      {sports, vehicle, true}, {sports, data, true},
      {car, sports, false},   {vehicle, car, false},    {boat, vehicle, true},   {boat, car, false},
      {car, boat, false},     {data, vehicle, false},   {data, data, true},
      {Type::Primitive(TypeKind::String), data, false},
   };
   for (const Case& c : cases) {
      // The streamed names say which pair failed.
      EXPECT_EQ(c.type.IsA(c.other), c.expected) << c.type.GetName() << " IsA " << c.other.GetName();
   }
}

TEST(TypeTest, FindReturnsRegisteredTypesAndNullOtherwise)
{
   const Type& car = Car::StaticType();
   EXPECT_EQ(Type::Find("typeTests.Car"), &car);
   // The root data type is registered under this name.
   EXPECT_EQ(Type::Find("orrery.DataObject"), &DataObject::StaticType());
   EXPECT_EQ(Type::Find("typeTests.NoSuchType"), nullptr);
   EXPECT_EQ(Type::Find(""), nullptr);
}

TEST(TypeTest, ARegisteredNameCannotBeDefinedAgain)
{
   const Type& original = Car::StaticType();
   // Every Define call refuses a taken name whatever kind it asks for, and a primitive's name
   // counts as taken too.
   EXPECT_THROW(Type::DefineData("typeTests.Car", nullptr, {}, nullptr), Basalt::AlreadyExistsException);
   EXPECT_THROW(Type::DefineEnum("typeTests.Car", {"a"}), Basalt::AlreadyExistsException);
   EXPECT_THROW(Type::DefineManaged("typeTests.Car", nullptr), Basalt::AlreadyExistsException);
   EXPECT_THROW(Type::DefineData("string", nullptr, {}, nullptr), Basalt::AlreadyExistsException);
   // The refused definitions leave the first one untouched, base included.
   EXPECT_EQ(Type::Find("typeTests.Car"), &original);
   EXPECT_EQ(original.GetBase(), &Vehicle::StaticType());
}

TEST(TypeTest, CreateInstanceMakesTheMostDerivedObject)
{
   // Registration happens inside StaticType, so it is called before Find. Test order is not fixed,
   // and Find alone would not register the type.
   SportsCar::StaticType();
   const Type* found = Type::Find("typeTests.SportsCar");
   ASSERT_NE(found, nullptr);
   Basalt::Ref<DataObject> made = found->CreateInstance();
   ASSERT_TRUE(made);
   // The factory registered with the type made the object, so it is a real SportsCar and not a
   // plain DataObject carrying the type.
   EXPECT_NE(dynamic_cast<SportsCar*>(made.Get()), nullptr);
   EXPECT_EQ(&made->GetType(), &SportsCar::StaticType());
   // The returned Ref is the only holder of the new object.
   EXPECT_EQ(made->GetRefCount(), 1);
   // A new object starts with its fields unset, so GetField gives null even for the required
   // doors.
   EXPECT_EQ(made->GetField("doors"), nullptr);

   // Boat was defined without a factory, and the DataObject root has none either.
   EXPECT_FALSE(BoatType().CreateInstance()) << "no factory";
   EXPECT_FALSE(DataObject::StaticType().CreateInstance());
}

TEST(TypeTest, ArrayTypesAreMadeOnceAndKnowTheirElement)
{
   // ArrayOf names the type by prefixing ArrayOf to the element's name. It registers the type on
   // first request and hands back the same object afterwards.
   const Type& cars = Type::ArrayOf(Car::StaticType());
   EXPECT_EQ(cars.GetName(), "ArrayOftypeTests.Car");
   EXPECT_EQ(cars.GetKind(), TypeKind::Array);
   EXPECT_EQ(cars.GetElementType(), &Car::StaticType());
   EXPECT_EQ(&Type::ArrayOf(Car::StaticType()), &cars);
   EXPECT_EQ(Type::Find("ArrayOftypeTests.Car"), &cars);
   // An array type is not a subtype of its element.
   EXPECT_FALSE(cars.IsA(Car::StaticType()));

   const Type& strings = Type::ArrayOf(Type::Primitive(TypeKind::String));
   EXPECT_EQ(strings.GetName(), "ArrayOfstring");
   EXPECT_NE(&strings, &cars);

   // Arrays nest: the prefix is applied again, giving ArrayOfArrayOf followed by the element name.
   const Type& nested = Type::ArrayOf(cars);
   EXPECT_EQ(nested.GetName(), "ArrayOfArrayOftypeTests.Car");
   EXPECT_EQ(nested.GetElementType(), &cars);

   // Non-array types have no element type.
   EXPECT_EQ(Car::StaticType().GetElementType(), nullptr);
   // A DataArray built from an element type reports, by address, the array type ArrayOf made.
   Orrery::DataArray array(Car::StaticType());
   EXPECT_EQ(&array.GetType(), &cars);
   EXPECT_EQ(&array.GetElementType(), &Car::StaticType());
}

TEST(TypeTest, ArrayTypesRequestedConcurrentlyAreOneType)
{
   // A fresh element, so no other test has made its array yet. It is static so that rerunning the
   // test in the same process does not define the name again, which would throw.
   static const Type& element = Type::DefineData("typeTests.Concurrent", &DataObject::StaticType(), {}, nullptr);
   std::vector<const Type*> seen(8);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); ++i) {
      // Each thread writes only its own slot, and i is captured by value. The reads below come
      // after the joins.
      threads.emplace_back([&, i] { seen[i] = &Type::ArrayOf(element); });
   }
   for (auto& t : threads) {
      t.join();
   }
   // Eight results collapsing into a set of one means every thread got the same type object.
   EXPECT_EQ(std::set<const Type*>(seen.begin(), seen.end()).size(), 1u);
   EXPECT_EQ(seen[0], Type::Find("ArrayOftypeTests.Concurrent"));
}

TEST(TypeTest, EnumTypesListTheirValues)
{
   // Static for the same reason as the concurrent element: a second DefineEnum of this name would
   // throw.
   static const Type& colour = Type::DefineEnum("typeTests.Colour", {"red", "green", "blue"});
   EXPECT_EQ(colour.GetKind(), TypeKind::Enum);
   EXPECT_EQ(colour.GetEnumValues(), (std::vector<std::string>{"red", "green", "blue"}));
   EXPECT_EQ(Type::Find("typeTests.Colour"), &colour);
   EXPECT_FALSE(colour.CreateInstance());

   struct Case {
      int value;
      const char* name;
   };
   // Values index into the list given to DefineEnum: 0 is red and 2 is blue. Out of range on
   // either side, 3 or -1, GetName and ToString give <unknown> while GetValue keeps the number.
   for (const Case& c : {Case{0, "red"}, Case{2, "blue"}, Case{3, "<unknown>"}, Case{-1, "<unknown>"}}) {
      Basalt::Ref<Orrery::EnumValue> value(new Orrery::EnumValue(colour, c.value));
      EXPECT_EQ(value->GetName(), c.name);
      EXPECT_EQ(value->ToString(), c.name);
      EXPECT_EQ(value->GetValue(), c.value);
      EXPECT_EQ(&value->GetType(), &colour);
   }
}

TEST(TypeTest, ManagedTypesHaveTheirKindAndBase)
{
   // A managed type may have no base; the derived one names it.
   static const Type& base = Type::DefineManaged("typeTests.ManagedBase", nullptr);
   static const Type& derived = Type::DefineManaged("typeTests.ManagedDerived", &base);
   EXPECT_EQ(derived.GetKind(), TypeKind::ManagedObject);
   EXPECT_EQ(derived.GetBase(), &base);
   // IsA follows the managed chain upward only, and managed types have no factory.
   EXPECT_TRUE(derived.IsA(base));
   EXPECT_FALSE(base.IsA(derived));
   EXPECT_FALSE(derived.CreateInstance());
}

} // namespace
