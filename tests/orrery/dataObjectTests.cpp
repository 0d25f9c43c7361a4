/*
 * Exercises the data model. A Widget type declared through Type::DefineData gives four fields,
 * reached either by name or by position, and the tests check unset fields, failed lookups and the
 * references fields keep to their values. Boxed values are checked for exact-type unboxing with a
 * fallback, for their ToString text, and for doubles that survive a round trip through text.
 * DataArray and the typed Array wrapper are checked for order, null items, index limits and
 * element types. LocalizableMessage is checked for its accessors, its registration by name and its
 * factory.
 */
#include <orrery/any.h>
#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/localizableMessage.h>
#include <orrery/moRef.h>

#include <basalt/exception.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

using Basalt::Ref;
using Orrery::Any;
using Orrery::Box;
using Orrery::Boxed;
using Orrery::DataArray;
using Orrery::DataObject;
using Orrery::Type;
using Orrery::Unbox;

namespace {

// A data object with typed accessors over named fields.
class Widget : public DataObject {
public:
   // Passing StaticType() to the base ties each instance to the registered type, which GetType
   // then returns, as DataObjectTypeIsTheRootOfDataTypes checks.
   Widget() : DataObject(StaticType()) {}
   static const Type& StaticType()
   {
      // The function-local static defines the type on the first call, and every later call returns
      // the same Type object. The order of the field list fixes the indexes (name 0, count 1,
      // child 2, tags 3), and the accessors below depend on it. The last argument is the factory
      // the type uses to make new Widget instances.
      static const Type& type = Type::DefineData(
         "dataObjectTests.Widget", &DataObject::StaticType(),
         {{"name", &Boxed<std::string>::StaticType(), false},
          {"count", &Boxed<int32_t>::StaticType(), true},
          {"child", &DataObject::StaticType(), true},
          {"tags", &Type::ArrayOf(Boxed<std::string>::StaticType()), true}},
         [] { return Ref<DataObject>(new Widget); });
      return type;
   }

   // Reads index 0 with no fallback, so an unset name reads as an empty string, as
   // FieldsStartUnset shows.
   std::string GetName() const { return GetValue<std::string>(0); }
   void SetName(std::string name) { SetValue(0, std::move(name)); }
   // An unset count reads as the -1 fallback, so through this accessor a stored -1 looks the same
   // as an unset field.
   int32_t GetCount() const { return GetValue<int32_t>(1, -1); }
   void SetCount(int32_t count) { SetValue(1, count); }
};

TEST(DataObjectTest, FieldsStartUnset)
{
   Ref<Widget> widget(new Widget);
   // The type declares four fields, so indexes 0 through 3 cover all of them.
   for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(widget->GetField(i), nullptr) << i;
   }
   EXPECT_EQ(widget->GetName(), "");
   EXPECT_EQ(widget->GetCount(), -1) << "an unset field reads as the fallback";
}

TEST(DataObjectTest, FieldsByNameAndByIndexAreTheSameSlot)
{
   Ref<Widget> widget(new Widget);
   widget->SetName("gear");
   EXPECT_EQ(Unbox<std::string>(widget->GetField("name")), "gear");
   // A name lookup resolves to the same slot as its index, so both calls give the very same
   // pointer, not two equal values.
   EXPECT_EQ(widget->GetField("name"), widget->GetField(0));

   // The boxed temporary lives only until the end of the statement, but the field keeps its own
   // reference, so the value outlives it.
   widget->SetField("count", Box(int32_t{3}).Get());
   EXPECT_EQ(widget->GetCount(), 3);
   EXPECT_EQ(widget->GetField(1), widget->GetField("count"));

   Ref<Widget> child(new Widget);
   widget->SetField(2, child.Get());
   EXPECT_EQ(widget->GetField("child"), child.Get());

   // Setting null clears the slot, and it then reads back as null by index too.
   widget->SetField("child", nullptr);
   EXPECT_EQ(widget->GetField(2), nullptr);
}

TEST(DataObjectTest, UnknownFieldNamesThrowInvalidArgument)
{
   Ref<Widget> widget(new Widget);
   // Names must match exactly, so a different case, a trailing space or the empty name all fail,
   // for both reads and writes.
   for (const char* name : {"Name", "missing", "", "name "}) {
      EXPECT_THROW(widget->GetField(std::string(name)), Basalt::InvalidArgumentException) << name;
      EXPECT_THROW(widget->SetField(std::string(name), Box(1).Get()), Basalt::InvalidArgumentException) << name;
   }
   // The exception message must name both the type and the unknown field.
   try {
      widget->GetField(std::string("missing"));
      FAIL() << "no exception";
   } catch (const Basalt::InvalidArgumentException& e) {
      EXPECT_NE(e.GetMessage().find("dataObjectTests.Widget"), std::string::npos) << e.GetMessage();
      EXPECT_NE(e.GetMessage().find("missing"), std::string::npos) << e.GetMessage();
   }
}

TEST(DataObjectTest, IndexesOutsideTheTypeThrowOutOfRange)
{
   Ref<Widget> widget(new Widget);
   // Positions are checked against the four declared fields. A bad index throws std::out_of_range
   // rather than the InvalidArgumentException used for bad names.
   EXPECT_THROW(widget->GetField(4), std::out_of_range);
   EXPECT_THROW(widget->GetField(-1), std::out_of_range);
   EXPECT_THROW(widget->SetField(4, nullptr), std::out_of_range);
}

TEST(DataObjectTest, FieldsHoldAReferenceToTheirValues)
{
   Ref<Boxed<std::string>> value(new Boxed<std::string>("kept"));
   Ref<Widget> widget(new Widget);
   widget->SetField("name", value.Get());
   // One reference is held by the local Ref and one by the field.
   EXPECT_EQ(value->GetRefCount(), 2);
   widget->SetField("name", nullptr);
   EXPECT_EQ(value->GetRefCount(), 1);
   widget->SetField("name", value.Get());
   // Dropping the last reference to the widget also releases the reference its field held.
   widget.Reset();
   EXPECT_EQ(value->GetRefCount(), 1);
}

TEST(DataObjectTest, DataObjectTypeIsTheRootOfDataTypes)
{
   const Type& root = DataObject::StaticType();
   EXPECT_EQ(root.GetName(), "orrery.DataObject");
   EXPECT_EQ(root.GetKind(), Orrery::TypeKind::DataObject);
   // The root type has no base; Widget reaches it through the base passed to DefineData.
   EXPECT_EQ(root.GetBase(), nullptr);
   EXPECT_TRUE(Widget::StaticType().IsA(root));
   EXPECT_EQ(&Ref<Widget>(new Widget)->GetType(), &Widget::StaticType());
}

// ---------------------------------------------------------------------------------------------
// Boxed values

TEST(BoxedTest, UnboxGivesTheValueOrTheFallback)
{
   EXPECT_EQ(Unbox<int32_t>(Box(int32_t{42}).Get()), 42);
   // A null value gives the fallback.
   EXPECT_EQ(Unbox<int32_t>(nullptr, 7), 7);
   // Unbox matches the exact boxed type. A string, or an int32_t asked for as int64_t, gives the
   // fallback instead of a converted value.
   EXPECT_EQ(Unbox<int32_t>(Box("42").Get(), 7), 7) << "a string is not an int";
   EXPECT_EQ(Unbox<int64_t>(Box(int32_t{42}).Get(), 7), 7) << "an int is not a long";
   EXPECT_EQ(Unbox<std::string>(Box("text").Get()), "text");
   EXPECT_EQ(Unbox<bool>(Box(true).Get()), true);
   EXPECT_EQ(Unbox<double>(Box(2.5).Get()), 2.5);
   const Basalt::System::DateTime when(1'000'000);
   // A DateTime boxes and unboxes like the plain types and compares by value.
   EXPECT_EQ(Unbox<Basalt::System::DateTime>(Box(when).Get()), when);
}

TEST(BoxedTest, ToStringGivesTheValueText)
{
   struct Case {
      Ref<Any> value;
      std::string text;
   };
   // Integers print in full with no grouping, doubles print without trailing zeros and strings
   // print bare. A DateTime prints as an ISO 8601 timestamp with six fractional digits and a Z
   // suffix.
   const Case cases[] = {
      {Box(true), "true"},
      {Box(false), "false"},
      {Box(int32_t{-12}), "-12"},
      {Box(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Box(1.5), "1.5"},
      {Box(-0.25), "-0.25"},
      {Box(std::string("plain")), "plain"},
      {Box(""), ""},
      {Box(Basalt::System::DateTime(0)), "1970-01-01T00:00:00.000000Z"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.value->ToString(), c.text);
   }
}

TEST(BoxedTest, DoublesPrintPreciselyEnoughToReadBack)
{
   // Each case needs enough digits for std::stod to give back exactly the same double; values such
   // as 0.1 and 1/3 would not survive text cut to a few digits.
   for (double d : {0.1, 1.0 / 3.0, 1e-300, 123456789.123456789, -2.5e10}) {
      const std::string text = Orrery::ValueText(d);
      EXPECT_EQ(std::stod(text), d) << text;
   }
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST(DataArrayTest, HoldsItemsInOrder)
{
   // The element type names the array type, so string elements give ArrayOfstring.
   Ref<DataArray> array(new DataArray(Boxed<std::string>::StaticType()));
   EXPECT_EQ(array->GetLength(), 0u);
   array->Append(Box("a").Get());
   array->Append(Box("b").Get());
   // Null items are allowed and count toward the length.
   array->Append(nullptr);
   ASSERT_EQ(array->GetLength(), 3u);
   EXPECT_EQ(Unbox<std::string>(array->GetItem(0)), "a");
   EXPECT_EQ(Unbox<std::string>(array->GetItem(1)), "b");
   EXPECT_EQ(array->GetItem(2), nullptr);
   // Index 3 equals the length, one past the last item.
   EXPECT_THROW(array->GetItem(3), std::out_of_range);
   EXPECT_EQ(array->GetType().GetName(), "ArrayOfstring");
   EXPECT_EQ(&array->GetElementType(), &Boxed<std::string>::StaticType());
}

TEST(DataArrayTest, TypedArraysGiveTypedItems)
{
   Ref<Orrery::Array<Widget>> widgets(new Orrery::Array<Widget>);
   Ref<Widget> first(new Widget);
   first->SetName("first");
   widgets->Append(first.Get());
   EXPECT_EQ(widgets->Get(0), first.Get());
   EXPECT_EQ(widgets->Get(0)->GetName(), "first");
   EXPECT_EQ(&widgets->GetElementType(), &Widget::StaticType());
   // Type::ArrayOf gives one shared Type per element type, so the typed array's type and a later
   // ArrayOf call are the same object.
   EXPECT_EQ(&widgets->GetType(), &Type::ArrayOf(Widget::StaticType()));
   // The array holds its own reference to the appended item, besides the local one.
   EXPECT_EQ(first->GetRefCount(), 2);
}

TEST(LocalizableMessageTest, KeepsKeyAndMessage)
{
   Ref<Orrery::LocalizableMessage> message(new Orrery::LocalizableMessage);
   message->SetKey("dr.task.started");
   message->SetMessage("Task started");
   EXPECT_EQ(message->GetKey(), "dr.task.started");
   EXPECT_EQ(message->GetMessage(), "Task started");
   // The accessors store into named fields, so the generic lookup by name sees the key too.
   EXPECT_EQ(Unbox<std::string>(message->GetField("key")), "dr.task.started");
   // Defining the type registers it under its name, which is how Type::Find finds it.
   EXPECT_EQ(Type::Find("orrery.LocalizableMessage"), &Orrery::LocalizableMessage::StaticType());
   // CreateInstance makes the concrete class through the type's factory and returns it as a
   // DataObject reference.
   Ref<DataObject> made = Orrery::LocalizableMessage::StaticType().CreateInstance();
   EXPECT_NE(dynamic_cast<Orrery::LocalizableMessage*>(made.Get()), nullptr);
}

} // namespace
