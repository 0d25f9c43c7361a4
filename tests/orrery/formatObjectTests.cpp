/*
 * Pins down the text that FormatObject gives. Null prints as <unset>, strings and enum names print
 * in double quotes, managed-object references print in single quotes as type:id, and numbers,
 * booleans and timestamps print bare. Arrays and data objects open with their type name in
 * parentheses and put each item or field on its own line with a trailing comma, and each nesting
 * level deepens the indent by three spaces. Data objects list every declared field in declaration
 * order, set or not. ToString on arrays and data objects gives the same text, and a last test
 * checks the TaskInfo accessor defaults.
 */
#include <cairn/taskInfo.h>
#include <orrery/dataArray.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>
#include <orrery/localizableMessage.h>
#include <orrery/moRef.h>

#include <gtest/gtest.h>

#include <string>

using Basalt::Ref;
using Basalt::System::DateTime;
using Orrery::Any;
using Orrery::Box;
using Orrery::DataArray;
using Orrery::FormatObject;
using Orrery::MoRef;
using Orrery::Type;

namespace {

TEST(FormatObjectTest, NullIsUnset)
{
   EXPECT_EQ(FormatObject(nullptr), "<unset>");
}

TEST(FormatObjectTest, ValuesPrintByKind)
{
   // The static means the enum is defined only once per process, even if the test body runs more
   // than once. EnumValue index 1 picks the second name, green.
   static const Type& colour = Type::DefineEnum("formatObjectTests.Colour", {"red", "green"});
   struct Case {
      Ref<Any> value;
      std::string text;
   };
   // Strings are quoted even when empty, int64 values print all their digits, and a MoRef prints
   // as type:id in single quotes.
   const Case cases[] = {
      {Box("text"), "\"text\""},
      {Box(""), "\"\""},
      {Box(int32_t{-3}), "-3"},
      {Box(int64_t{1} << 40), "1099511627776"},
      {Box(true), "true"},
      {Box(0.5), "0.5"},
      {Box(DateTime(1'797'110'176'123'456)), "2026-12-12T21:16:16.123456Z"},
      {Ref<Any>(new MoRef("cairn.Task", "task-7")), "'cairn.Task:task-7'"},
      {Ref<Any>(new Orrery::EnumValue(colour, 1)), "\"green\""},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(FormatObject(c.value.Get()), c.text);
   }
}

TEST(FormatObjectTest, ArraysListOneItemPerLine)
{
   Ref<DataArray> empty(new DataArray(Orrery::Boxed<int32_t>::StaticType()));
   // An empty array prints on one line with [], whether through FormatObject or ToString.
   EXPECT_EQ(FormatObject(empty.Get()), "(ArrayOfint) []");
   EXPECT_EQ(empty->ToString(), "(ArrayOfint) []");

   Ref<DataArray> numbers(new DataArray(Orrery::Boxed<int32_t>::StaticType()));
   numbers->Append(Box(int32_t{1}).Get());
   numbers->Append(nullptr);
   numbers->Append(Box(int32_t{3}).Get());
   // A null item prints as <unset> and still gets its own line and comma.
   EXPECT_EQ(FormatObject(numbers.Get()), "(ArrayOfint) [\n"
                                          "   1,\n"
                                          "   <unset>,\n"
                                          "   3,\n"
                                          "]");

   // Using the array's own type as the element type gives ArrayOfArrayOfint. Inner arrays indent
   // their items three spaces further and close at the outer item indent, followed by a comma.
   Ref<DataArray> nested(new DataArray(numbers->GetType()));
   nested->Append(numbers.Get());
   nested->Append(empty.Get());
   EXPECT_EQ(FormatObject(nested.Get()), "(ArrayOfArrayOfint) [\n"
                                         "   (ArrayOfint) [\n"
                                         "      1,\n"
                                         "      <unset>,\n"
                                         "      3,\n"
                                         "   ],\n"
                                         "   (ArrayOfint) [],\n"
                                         "]");
}

TEST(FormatObjectTest, DataObjectsListEveryFieldIncludingUnsetOnes)
{
   Ref<Orrery::LocalizableMessage> message(new Orrery::LocalizableMessage);
   message->SetKey("dr.key");
   // Fields print in declaration order, and the unset message field still appears.
   EXPECT_EQ(FormatObject(message.Get()), "(orrery.LocalizableMessage) {\n"
                                          "   key = \"dr.key\",\n"
                                          "   message = <unset>,\n"
                                          "}");
   EXPECT_EQ(message->ToString(), FormatObject(message.Get()));
}

TEST(FormatObjectTest, ATaskInfoPrintsNestedObjectsArraysAndEnumsIndented)
{
   Ref<Cairn::TaskInfo> info(new Cairn::TaskInfo);
   info->SetKey("task-12");
   info->SetTask(Ref<MoRef>(new MoRef("cairn.Task", "task-12")).Get());
   info->SetDescriptionId("dr.Recover");
   Ref<DataArray> locked(new DataArray(MoRef::StaticType()));
   locked->Append(Ref<MoRef>(new MoRef("dr.Group", "group-1")).Get());
   locked->Append(Ref<MoRef>(new MoRef("dr.Plan", "plan-2")).Get());
   info->SetLocked(locked.Get());
   info->SetState(Cairn::TaskInfo::running);
   info->SetCancelled(false);
   info->SetCancelable(true);
   Ref<Orrery::Fault::InvalidArgument> fault(new Orrery::Fault::InvalidArgument);
   fault->SetFaultMessage("bad input");
   fault->SetInvalidProperty("name");
   info->SetError(fault.Get());
   info->SetProgress(40);
   // TaskReasonSystem prints no fields, yet its braces still sit on separate lines, unlike the []
   // of an empty array.
   info->SetReason(Ref<Cairn::TaskReasonSystem>(new Cairn::TaskReasonSystem).Get());
   info->SetQueueTime(DateTime(1'797'110'176'000'000));
   info->SetStartTime(DateTime(1'797'110'177'500'000));

   // Every declared TaskInfo field appears in order, so result and completeTime show as <unset>.
   // The enum state prints as its quoted name, and times print bare.
   EXPECT_EQ(FormatObject(info.Get()), "(cairn.TaskInfo) {\n"
                                       "   key = \"task-12\",\n"
                                       "   task = 'cairn.Task:task-12',\n"
                                       "   descriptionId = \"dr.Recover\",\n"
                                       "   locked = (ArrayOfMoRef) [\n"
                                       "      'dr.Group:group-1',\n"
                                       "      'dr.Plan:plan-2',\n"
                                       "   ],\n"
                                       "   state = \"running\",\n"
                                       "   cancelled = false,\n"
                                       "   cancelable = true,\n"
                                       "   error = (orrery.fault.InvalidArgument) {\n"
                                       "      faultMessage = \"bad input\",\n"
                                       "      invalidProperty = \"name\",\n"
                                       "   },\n"
                                       "   result = <unset>,\n"
                                       "   progress = 40,\n"
                                       "   reason = (cairn.TaskReasonSystem) {\n"
                                       "   },\n"
                                       "   queueTime = 2026-12-12T21:16:16.000000Z,\n"
                                       "   startTime = 2026-12-12T21:16:17.500000Z,\n"
                                       "   completeTime = <unset>,\n"
                                       "}");
   EXPECT_EQ(info->ToString(), FormatObject(info.Get()));
}

TEST(FormatObjectTest, NestingDeepensTheIndentByThreeSpacesPerLevel)
{
   Ref<Cairn::TaskInfo> inner(new Cairn::TaskInfo);
   inner->SetKey("inner");
   Ref<Cairn::TaskInfo> outer(new Cairn::TaskInfo);
   // The inner object opens on the outer object's result line, with its fields at six spaces, and
   // its closing brace goes back to three.
   outer->SetResult(inner.Get());
   const std::string text = FormatObject(outer.Get());
   EXPECT_NE(text.find("\n   result = (cairn.TaskInfo) {\n      key = \"inner\",\n"), std::string::npos) << text;
   EXPECT_NE(text.find("\n      completeTime = <unset>,\n   },\n"), std::string::npos) << text;
}

TEST(FormatObjectTest, TaskInfoAccessorsReadWhatWasSet)
{
   Ref<Cairn::TaskInfo> info(new Cairn::TaskInfo);
   // Unset fields read as defaults: the state as queued, the progress as -1 and the start time as
   // null.
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::queued) << "absent state reads as queued";
   EXPECT_EQ(info->GetProgress(), -1);
   EXPECT_EQ(info->GetStartTime(), nullptr);
   info->SetState(Cairn::TaskInfo::error);
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::error);
   EXPECT_EQ(Cairn::TaskInfo::StateName(Cairn::TaskInfo::success), "success");
   // A value outside the named states gives <unknown> rather than failing.
   EXPECT_EQ(Cairn::TaskInfo::StateName(static_cast<Cairn::TaskInfo::State>(9)), "<unknown>");
   info->SetProgress(100);
   EXPECT_EQ(info->GetProgress(), 100);
   info->SetCancelable(true);
   EXPECT_TRUE(info->GetCancelable());
   EXPECT_FALSE(info->GetCancelled());
}

} // namespace
