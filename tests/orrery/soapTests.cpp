/*
 * Exercises the SOAP layer through its public Serialize and Parse functions. Values are written as
 * a request, read back as the server reads one, echoed in a response and read as the client would,
 * and then compared by their formatted text. Malformed, deeply nested and oversized documents are
 * fed to ParseRequest and ParseResponse, and each test checks the exception type and the reason
 * its message names. Faults written by SerializeFault must arrive as their own exception types,
 * and the server's value budget, which is taken from the body's size, is tried against dense and
 * realistic requests. A last group checks the version registry's lookups and its compatibility
 * order.
 */
#include "wireTestTypes.h"

#include <orrery/core/propertyCollector.h>
#include <orrery/formatObject.h>
#include <orrery/soap.h>
#include <orrery/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Basalt::Ref;
using Orrery::Any;
using Orrery::Box;
using Orrery::MoRef;
using Orrery::Soap::MalformedMessageException;
using WireTest::Sample;
using WireTest::SampleChild;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Every request and response here is written in this namespace, and RoundTrip checks that
// ParseRequest reports it back unchanged.
const std::string Ns = "urn:wiretest";
// The _this object of each call. RoundTrip compares the parsed reference with MoRef::AreEqual, and
// the hand-written requests below spell out the same wiretest.Echo type attribute.
const MoRef EchoRef("wiretest.Echo", "echo-1");

// A call read as the server reads it, with the value budget it gives a body of this size.
Orrery::Soap::Request ParseCall(const std::string& body)
{
   // Passing body.size() makes every test that goes through ParseCall meet the limit the server
   // itself applies. ParseWithin, further down, takes an explicit budget instead for the tests
   // that tune it.
   return Orrery::Soap::ParseRequest(body, &Orrery::Soap::ResolveByType, Orrery::Soap::RequestValueBudget(body.size()));
}

std::string Text(const Any* value)
{
   // A null value formats as <null>, so an absent result still compares equal to an expected
   // absent one and shows up readably in failure output.
   return value != nullptr ? Orrery::FormatObject(value) : "<null>";
}

// The value as the server reads it from the request and the client reads it back from the answer
// (read both from a copy and in place).
Ref<Any> RoundTrip(const Orrery::MethodInfo& method, Any* value)
{
   // The value is wrapped as the only argument. The method's single parameter decides which types
   // SerializeRequest accepts (see WrongArgumentTypeIsRefusedBeforeSending).
   const std::string request = Orrery::Soap::SerializeRequest(Ns, EchoRef, method, {Ref<Any>(value)});
   const Orrery::Soap::Request call = ParseCall(request);
   // The method is compared by address: the parser must hand back the very MethodInfo that was
   // serialized, not an equal copy.
   EXPECT_EQ(call.method, &method);
   EXPECT_EQ(call.xmlNamespace, Ns);
   EXPECT_TRUE(MoRef::AreEqual(call.object.Get(), &EchoRef));
   // The server's parsed argument, not the original value, is serialized back. A loss on the
   // request leg therefore also shows in the returned value.
   const std::string response = Orrery::Soap::SerializeResponse(Ns, method, call.args[0].Get());
   // The same response is read twice: once from the lvalue string, and once from a temporary
   // std::string, which is the in-place path. Their formatted results must agree, and the first is
   // returned.
   Ref<Any> back = Orrery::Soap::ParseResponse(response, method);
   Ref<Any> inPlace = Orrery::Soap::ParseResponse(std::string(response), method);
   EXPECT_EQ(Text(inPlace.Get()), Text(back.Get()));
   return back;
}

// Each answer is refused as malformed, for a reason its message names.
void ExpectAnswersRefused(const std::vector<std::pair<std::string, std::string>>& answers,
                          const Orrery::MethodInfo& method)
{
   // Each (body, reason) pair is tried in turn. A body that parses only adds a failure, so the
   // loop goes on and every case is reported in one run.
   for (const auto& [body, reason] : answers) {
      try {
         Orrery::Soap::ParseResponse(body, method);
         ADD_FAILURE() << "accepted: " << body;
      } catch (const MalformedMessageException& e) {
         // Only a substring of the message is matched, so the text around the reason may change
         // without breaking these cases.
         EXPECT_THAT(e.what(), HasSubstr(reason)) << body;
      }
   }
}

// Builds one Sample with every field set: extreme integers, a fraction, text full of markup and
// line ends, a time, an enum, two references, a subtype child, a string array holding an empty
// string, and a Part array of mixed element types. The round-trip tests use it, and it is also an
// element of the Any list.
Ref<Sample> FullSample()
{
   Ref<Sample> sample(new Sample);
   sample->SetField("flag", Box(true).Get());
   // Written as -2147483647 - 1 because 2147483648 on its own is not an int literal; the value is
   // the smallest int32_t.
   sample->SetField("count", Box(int32_t{-2147483647 - 1}).Get());
   sample->SetField("big", Box(int64_t{9007199254740993}).Get());
   sample->SetField("ratio", Box(0.1).Get());
   // Leading and trailing spaces, markup characters, both quote kinds, CR, LF, tab and a
   // multi-byte UTF-8 sequence must all survive as text. DataObjectWithEveryKindOfFieldRoundTrips
   // compares this field byte for byte.
   sample->SetField("name", Box(std::string(" <a & \"b\">\r\n\t 'c' \xC3\xA9 ")).Get());
   sample->SetField("when", Box(Basalt::System::DateTime(1700000000123456)).Get());
   sample->SetField("color", Ref<Any>(new Orrery::EnumValue(WireTest::ColorType(), 2)).Get());
   sample->SetField("ref", Ref<Any>(new MoRef("cairn.Task", "task-7")).Get());
   sample->SetField("anything", Ref<Any>(new MoRef("cairn.Folder", "folder-1")).Get());
   // A PartChild is stored in child so that the round trip can check that the value keeps its own
   // dynamic type, not just the fields it shares with Part.
   Ref<WireTest::PartChild> child(new WireTest::PartChild);
   child->SetField("extra", Box(int32_t{5}).Get());
   child->SetField("label", Box("nested").Get());
   sample->SetField("child", child.Get());
   Ref<Orrery::DataArray> tags(new Orrery::DataArray(Orrery::Boxed<std::string>::StaticType()));
   tags->Append(Box("a").Get());
   // An empty string element must come back as an empty string in its slot, so that tags keeps two
   // items.
   tags->Append(Box("").Get());
   sample->SetField("tags", tags.Get());
   // The array is declared with element type Part, but index 1 holds a PartChild. The round-trip
   // test checks that this element still arrives as a PartChild.
   Ref<Orrery::DataArray> items(new Orrery::DataArray(WireTest::Part::StaticType()));
   items->Append(Ref<WireTest::Part>(new WireTest::Part).Get());
   items->Append(Ref<WireTest::PartChild>(new WireTest::PartChild).Get());
   sample->SetField("items", items.Get());
   return sample;
}

TEST(SoapTest, DataObjectWithEveryKindOfFieldRoundTrips)
{
   Ref<Sample> sample = FullSample();
   Ref<Any> back = RoundTrip(WireTest::Methods().echo, sample.Get());
   // Equal formatted text covers every field at once. The checks after it confirm what text alone
   // may not show: dynamic types of nested values and exact bytes and numbers.
   EXPECT_EQ(Text(back.Get()), Text(sample.Get()));
   auto* copy = dynamic_cast<Sample*>(back.Get());
   ASSERT_NE(copy, nullptr);
   // Type objects are compared by address, so reading the child as its declared base would fail
   // here even if the text happened to match.
   EXPECT_EQ(&copy->GetField("child")->GetType(), &WireTest::PartChild::StaticType());
   EXPECT_EQ(Orrery::Unbox<std::string>(copy->GetField("name")), " <a & \"b\">\r\n\t 'c' \xC3\xA9 ");
   EXPECT_EQ(Orrery::Unbox<int64_t>(copy->GetField("big")), int64_t{9007199254740993});
   auto* items = dynamic_cast<Orrery::DataArray*>(copy->GetField("items"));
   ASSERT_NE(items, nullptr);
   EXPECT_EQ(&items->GetItem(1)->GetType(), &WireTest::PartChild::StaticType());
}

// A SampleChild is passed where Echo declares a Sample, so the writer must mark its type and the
// reader must honour that mark.
TEST(SoapTest, SubtypeWhereBaseIsDeclaredKeepsItsType)
{
   Ref<SampleChild> child(new SampleChild);
   child->SetField("extra", Box(int32_t{9}).Get());
   // items is set to an empty Part array because a required array left unset comes back empty, not
   // null (see AbsentValuesStayAbsentAndRequiredArraysArriveEmpty). Without this, Text on the two
   // sides would differ.
   child->SetField("items", Ref<Any>(new Orrery::DataArray(WireTest::Part::StaticType())).Get());
   Ref<Any> back = RoundTrip(WireTest::Methods().echo, child.Get());
   ASSERT_NE(dynamic_cast<SampleChild*>(back.Get()), nullptr);
   EXPECT_EQ(Text(back.Get()), Text(child.Get()));
}

TEST(SoapTest, AnyCarriesEveryKindWithItsType)
{
   // A MoRef array and an empty int32 array check that an Any value carries its element type even
   // when no item is there to show it.
   Ref<Orrery::DataArray> refs(new Orrery::DataArray(MoRef::StaticType()));
   refs->Append(Ref<MoRef>(new MoRef("cairn.Datastore", "ds-1")).Get());
   Ref<Orrery::DataArray> empty(new Orrery::DataArray(Orrery::Boxed<int32_t>::StaticType()));
   // One value of each kind through the Any parameter, including false, an infinity, a tiny
   // negative double, empty and whitespace-only strings, an enum, a reference and a whole Sample.
   const std::vector<Ref<Any>> values = {
      Box(false),
      Box(int32_t{42}),
      Box(int64_t{-5}),
      Box(std::numeric_limits<double>::infinity()),
      Box(-1.5e-300),
      Box(std::string()),
      Box(std::string("   ")),
      Box(Basalt::System::DateTime(0)),
      Ref<Any>(new Orrery::EnumValue(WireTest::ColorType(), 0)),
      Ref<Any>(new MoRef("cairn.HostSystem", "host-12")),
      refs,
      empty,
      FullSample(),
   };
   for (const Ref<Any>& value : values) {
      Ref<Any> back = RoundTrip(WireTest::Methods().echoAny, value.Get());
      ASSERT_TRUE(back) << Text(value.Get());
      // The type objects must be the same, not just the text equal, so for example an int32 read
      // back as an int64 fails here.
      EXPECT_EQ(&back->GetType(), &value->GetType()) << Text(value.Get());
      EXPECT_EQ(Text(back.Get()), Text(value.Get()));
   }
}

TEST(SoapTest, NotANumberTravels)
{
   // NaN never compares equal to itself, so it is checked with std::isnan rather than by comparing
   // values.
   Ref<Any> back = RoundTrip(WireTest::Methods().echoAny, Box(std::nan("")).Get());
   EXPECT_TRUE(std::isnan(Orrery::Unbox<double>(back.Get(), 0.0)));
}

// Markup, quotes, whitespace and control characters in element text and in attribute values
// (a reference's type) come back byte for byte.
TEST(SoapTest, TextsWithMarkupAndLineEndsTravelUnchanged)
{
   // ]]> would end a CDATA section, &amp; would be read as a reference if left unescaped, and XML
   // readers turn a raw CR LF into LF. Each of these texts must still come back byte for byte.
   const std::string texts[] = {
      "a & b < c > d", "]]>",          "&amp; stays &amp;", "\"quoted\" 'single'", "\t\r\n",
      "\r\n\r\n",    "\x7f \xEF\xBF\xBD", "\xF0\x9F\x99\x82 \xC3\xA9", " leading and trailing ",
   };
   for (const std::string& text : texts) {
      Ref<Any> back = RoundTrip(WireTest::Methods().echoAny, Box(text).Get());
      EXPECT_EQ(Orrery::Unbox<std::string>(back.Get()), text) << Text(back.Get());
      // The same text is used as a reference's type and id. The type travels in an attribute and
      // the id as element text, so both escaping paths are tried.
      Ref<Any> ref = RoundTrip(WireTest::Methods().echoAny, Ref<Any>(new MoRef("wt." + text, text)).Get());
      auto* refBack = dynamic_cast<MoRef*>(ref.Get());
      ASSERT_NE(refBack, nullptr);
      EXPECT_EQ(refBack->GetMoType(), "wt." + text);
      EXPECT_EQ(refBack->GetId(), text);
   }
}

// A strict peer refuses a document with a character XML does not allow, even as a reference: such
// characters, and bytes that are not UTF-8, travel as U+FFFD and never reach the wire.
TEST(SoapTest, CharactersXmlDoesNotAllowAreWrittenAsTheReplacementCharacter)
{
   const std::string replacement = "\xEF\xBF\xBD";
   // text is what is sent and arrives is what the reader gets. Replacement works byte by byte: a
   // cut-short three-byte sequence gives two replacements for its two bytes, and U+FFFE gives
   // three even though its bytes form a complete sequence.
   const struct {
      std::string text;
      std::string arrives;
   } cases[] = {
      {"a\x01" "b", "a" + replacement + "b"},
      {"\x08\x0b\x0c\x1f", replacement + replacement + replacement + replacement},
      {"\xff", replacement},
      {"\xC0\x80", replacement + replacement},         // an overlong form
      {"\xED\xA0\x80", replacement + replacement + replacement}, // a surrogate
      {"\xEF\xBF\xBE", replacement + replacement + replacement}, // U+FFFE
      {"ab\xE2\x82", "ab" + replacement + replacement}, // cut short
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // past U+10FFFF
   };
   for (const auto& c : cases) {
      const std::string request =
         Orrery::Soap::SerializeRequest(Ns, EchoRef, WireTest::Methods().echoAny, {Box(c.text)});
      // The raw bytes must not appear anywhere in the serialized request, so replacement happens
      // when writing, not only when reading.
      EXPECT_EQ(request.find(c.text), std::string::npos) << c.arrives;
      EXPECT_EQ(Orrery::Unbox<std::string>(RoundTrip(WireTest::Methods().echoAny, Box(c.text).Get()).Get()), c.arrives);
      // In attribute values too.
      Ref<Any> ref = RoundTrip(WireTest::Methods().echoAny, Ref<Any>(new MoRef(c.text, "id")).Get());
      ASSERT_NE(dynamic_cast<MoRef*>(ref.Get()), nullptr);
      // The reference's type is the attribute value here, so the same per-byte replacement counts
      // must hold inside attributes too.
      EXPECT_EQ(static_cast<MoRef*>(ref.Get())->GetMoType(), c.arrives);
   }
}

TEST(SoapTest, AbsentValuesStayAbsentAndRequiredArraysArriveEmpty)
{
   // A null argument comes back null rather than as an empty Sample.
   EXPECT_FALSE(RoundTrip(WireTest::Methods().echo, nullptr));
   // A Sample with nothing set: optional fields stay unset and the required items array is filled
   // in empty.
   Ref<Any> back = RoundTrip(WireTest::Methods().echo, Ref<Sample>(new Sample).Get());
   auto* sample = dynamic_cast<Sample*>(back.Get());
   ASSERT_NE(sample, nullptr);
   EXPECT_EQ(sample->GetField("name"), nullptr);
   EXPECT_EQ(sample->GetField("tags"), nullptr); // optional: unset
   auto* items = dynamic_cast<Orrery::DataArray*>(sample->GetField("items"));
   ASSERT_NE(items, nullptr); // required: an empty array
   EXPECT_EQ(items->GetLength(), 0u);
}

TEST(SoapTest, ArrayResultArrivesAsArrayEvenWhenEmpty)
{
   const auto& list = WireTest::Methods().list;
   // Zero items is the case at stake, since an empty array must still be read as a DataArray and
   // not as null. Three items serve as a control.
   for (int count : {0, 3}) {
      Ref<Orrery::DataArray> items(new Orrery::DataArray(Orrery::Boxed<std::string>::StaticType()));
      for (int i = 0; i < count; ++i) {
         items->Append(Box("x").Get());
      }
      // Only the response leg is exercised: SerializeResponse and then ParseResponse with the same
      // List method.
      Ref<Any> back = Orrery::Soap::ParseResponse(Orrery::Soap::SerializeResponse(Ns, list, items.Get()), list);
      auto* array = dynamic_cast<Orrery::DataArray*>(back.Get());
      ASSERT_NE(array, nullptr);
      EXPECT_EQ(array->GetLength(), static_cast<size_t>(count));
   }
}

TEST(SoapTest, RequestNamesMethodThisAndNamespace)
{
   const std::string request =
      Orrery::Soap::SerializeRequest("urn:cairn25", EchoRef, WireTest::Methods().list, {Box(int32_t{3})});
   // The exact text pins the call element's name, its default namespace declaration, _this with
   // its type attribute, and the count parameter after _this.
   EXPECT_THAT(request, HasSubstr("<List xmlns=\"urn:cairn25\"><_this type=\"wiretest.Echo\">echo-1</_this>"
                                  "<count>3</count></List>"));
   // The SOAP 1.1 envelope namespace must be declared somewhere in the request.
   EXPECT_THAT(request, HasSubstr("http://schemas.xmlsoap.org/soap/envelope/"));
}

TEST(SoapTest, TheCallsNamespaceIsTheOneItsPrefixStandsFor)
{
   const std::string envelope = "http://schemas.xmlsoap.org/soap/envelope/";
   const std::string call = "<_this type=\"wiretest.Echo\">e</_this><count>1</count>";
   // Each body sends the same List call but reaches its namespace differently: a default
   // namespace, a prefix declared on the element or further out, a nearer declaration that shadows
   // an outer one, and two cases with no binding in scope, which must give an empty namespace.
   const struct {
      std::string body;
      std::string xmlNamespace;
   } cases[] = {
      {"<e:Envelope xmlns:e=\"" + envelope + "\"><e:Body><List xmlns=\"urn:a\">" + call + "</List></e:Body></e:Envelope>",
       "urn:a"},
      {"<e:Envelope xmlns:e=\"" + envelope + "\"><e:Body><ns0:List xmlns:ns0=\"urn:b\">" + call +
          "</ns0:List></e:Body></e:Envelope>",
       "urn:b"},
      // Declared further out.
      {"<e:Envelope xmlns:e=\"" + envelope + "\" xmlns:m=\"urn:c\"><e:Body><m:List>" + call + "</m:List></e:Body></e:Envelope>",
       "urn:c"},
      {"<e:Envelope xmlns:e=\"" + envelope + "\"><e:Body xmlns=\"urn:d\"><List>" + call + "</List></e:Body></e:Envelope>",
       "urn:d"},
      // The nearest declaration wins.
      {"<e:Envelope xmlns:e=\"" + envelope + "\" xmlns:m=\"urn:outer\"><e:Body><m:List xmlns:m=\"urn:e\">" + call +
          "</m:List></e:Body></e:Envelope>",
       "urn:e"},
      // A declaration on an element already closed is out of scope.
      {"<e:Envelope xmlns:e=\"" + envelope + "\"><e:Header><h xmlns:m=\"urn:gone\"/></e:Header><e:Body><m:List>" + call +
          "</m:List></e:Body></e:Envelope>",
       ""},
      {"<e:Envelope xmlns:e=\"" + envelope + "\"><e:Body><List>" + call + "</List></e:Body></e:Envelope>", ""},
   };
   for (const auto& c : cases) {
      const Orrery::Soap::Request request = ParseCall(c.body);
      EXPECT_EQ(request.xmlNamespace, c.xmlNamespace) << c.body;
      // Every variant still resolves to List, so the namespace never changes which method is
      // found.
      EXPECT_EQ(request.method, &WireTest::Methods().list) << c.body;
   }
}

TEST(SoapTest, WrongArgumentTypeIsRefusedBeforeSending)
{
   // Echo's parameter takes a Sample. A boxed int32 is refused on the sending side with
   // TypeMismatchException, not left for the server to report as a malformed message.
   EXPECT_THROW(Orrery::Soap::SerializeRequest(Ns, EchoRef, WireTest::Methods().echo, {Box(int32_t{1})}),
                Basalt::TypeMismatchException);
}

// ---- Faults ----

template <typename Fault>
void ExpectFaultArrivesAs(Orrery::MethodFault* fault)
{
   // The fault is written as a server would write it and read against the fail method. If
   // ParseResponse returns, the fault was taken for an ordinary answer.
   const std::string body = Orrery::Soap::SerializeFault(Ns, *fault);
   try {
      Orrery::Soap::ParseResponse(body, WireTest::Methods().fail);
      ADD_FAILURE() << "no fault thrown";
   } catch (const typename Fault::Exception& e) {
      // Catching Fault::Exception and comparing the fault's type object by address checks that the
      // reader builds the most derived fault and throws that fault's own exception.
      EXPECT_EQ(&e.GetFault()->GetType(), &Fault::StaticType());
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), fault->GetFaultMessage());
   }
}

TEST(SoapTest, EachFaultArrivesAsItsOwnExceptionType)
{
   Ref<Orrery::Fault::ManagedObjectNotFound> notFound(new Orrery::Fault::ManagedObjectNotFound);
   notFound->SetObj(Ref<MoRef>(new MoRef("cairn.VirtualMachine", "vm-9")).Get());
   notFound->SetFaultMessage("gone");
   ExpectFaultArrivesAs<Orrery::Fault::ManagedObjectNotFound>(notFound.Get());

   // DeepFault carries a field set by name as well as InvalidProperty, and both must survive the
   // trip.
   Ref<WireTest::DeepFault> deep(new WireTest::DeepFault);
   deep->SetInvalidProperty("spec");
   deep->SetField("code", Box(int32_t{17}).Get());
   ExpectFaultArrivesAs<WireTest::DeepFault>(deep.Get());

   // A fault with nothing set must still arrive as its own type.
   ExpectFaultArrivesAs<Orrery::Fault::RequestCanceled>(Ref<Orrery::Fault::RequestCanceled>(new Orrery::Fault::RequestCanceled).Get());

   // ExpectFaultArrivesAs checks only the type and the message; this catch checks that the obj
   // reference inside the fault survives as well.
   try {
      Orrery::Soap::ParseResponse(Orrery::Soap::SerializeFault(Ns, *notFound), WireTest::Methods().fail);
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetObj()->ToString(), MoRef("cairn.VirtualMachine", "vm-9").ToString());
   }
   try {
      Orrery::Soap::ParseResponse(Orrery::Soap::SerializeFault(Ns, *deep), WireTest::Methods().fail);
   } catch (const WireTest::SampleFault::Exception& e) { // caught as its base too
      // Fields of the derived fault stay reachable through the base exception's GetFault.
      EXPECT_EQ(Orrery::Unbox<int32_t>(e.GetFault()->GetField("code")), 17);
      EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "spec");
   }
}

TEST(SoapTest, UnknownFaultTypeArrivesAsNearestKnownBase)
{
   Ref<WireTest::DeepFault> deep(new WireTest::DeepFault);
   deep->SetFaultMessage("from a newer server");
   deep->SetInvalidProperty("p");
   // The serializer writes xsi:type and a baseTypes list. The rewrite names a type this process
   // does not know, followed by bases of which wiretest.fault.Unknown is unknown and DeepFault is
   // known, so the reader must settle on DeepFault.
   std::string body = Orrery::Soap::SerializeFault(Ns, *deep);
   // As a peer that knows a newer fault type below SampleFault, with a field of its own, sends it.
   const std::string known = "xsi:type=\"wiretest.fault.DeepFault\" baseTypes=\"";
   const size_t at = body.find(known);
   ASSERT_NE(at, std::string::npos) << body;
   body.replace(at, known.size(), "xsi:type=\"wiretest.fault.Newer\" baseTypes=\"wiretest.fault.Unknown wiretest.fault.DeepFault ");
   // 12 is the length of </DeepFault>. A child newField that DeepFault lacks is added before it,
   // so the reader must skip members the chosen base does not have.
   body.replace(body.find("</DeepFault>"), 12, "<newField>1</newField></DeepFault>");
   try {
      Orrery::Soap::ParseResponse(body, WireTest::Methods().fail);
      ADD_FAILURE() << "no fault thrown";
   } catch (const WireTest::DeepFault::Exception& e) {
      // The message and InvalidProperty are still read from a body written under a different type
      // name.
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "from a newer server");
      EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "p");
   }
}

TEST(SoapTest, FaultWithoutReadableDetailIsRuntimeFaultWithServersText)
{
   // A fault with faultcode and faultstring but no detail element. The reader falls back to
   // RuntimeFault and takes faultstring as the message.
   const std::string body =
      "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><e:Fault>"
      "<faultcode>e:Server</faultcode><faultstring>disk on fire</faultstring></e:Fault></e:Body></e:Envelope>";
   try {
      Orrery::Soap::ParseResponse(body, WireTest::Methods().fail);
      ADD_FAILURE() << "no fault thrown";
   } catch (const Orrery::Fault::RuntimeFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "disk on fire");
   }
}

// ---- Malformed input ----

TEST(SoapTest, MalformedRequestsAreRefusedWithAClearReason)
{
   // The envelope declares xsi because several cases below use xsi:type and must fail for their
   // own reason rather than for an unbound prefix.
   const std::string envelope = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
   const std::string end = "</soapenv:Body></soapenv:Envelope>";
   const std::string self = "<_this type=\"wiretest.Echo\">e</_this>";
   // Each pair is a body and part of the message it must be refused with. The cases run from an
   // empty document, through envelope and body structure, to the _this element, the parameter
   // count, type and repetition, and finally typed values inside a Sample.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "No document element"},
      {"<a><b></a>", "Malformed SOAP message"},
      {"<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", "no SOAP body"},
      {"<x:Other xmlns:x=\"y\"/>", "no SOAP envelope"},
      {envelope + end, "empty SOAP body"},
      {envelope + "<List/><List/>" + end, "more than one element"},
      {envelope + "<List><count>1</count></List>" + end, "does not begin with <_this>"},
      {envelope + "<List><_this>e</_this></List>" + end, "has no type"},
      {envelope + "<List>" + self + "</List>" + end, "lacks its parameter count"},
      {envelope + "<List>" + self + "<count>x1</count></List>" + end, "'x1' is not an int"},
      {envelope + "<List>" + self + "<count>99999999999</count></List>" + end, "is not an int"},
      {envelope + "<List>" + self + "<count>1</count><count>2</count></List>" + end, "given twice"},
      {envelope + "<List>" + self + "<count>1</count><other/></List>" + end, "has no member <other>"},
      {envelope + "<List>" + self + "<count><i>1</i></count></List>" + end, "element <i> inside"},
      {envelope + "<Echo>" + self + "<value><flag>maybe</flag></value></Echo>" + end, "not a boolean"},
      {envelope + "<Echo>" + self + "<value><when>yesterday</when></value></Echo>" + end, "not a dateTime"},
      {envelope + "<Echo>" + self + "<value><color>pink</color></value></Echo>" + end, "not a value of wiretest.Color"},
      {envelope + "<Echo>" + self + "<value xsi:type=\"wiretest.Nope\"/></Echo>" + end, "unknown type 'wiretest.Nope'"},
      {envelope + "<Echo>" + self + "<value xsi:type=\"xsd:int\">1</value></Echo>" + end, "where wiretest.Sample is expected"},
      {envelope + "<EchoAny>" + self + "<value>1</value></EchoAny>" + end, "has no xsi:type"},
      {envelope + "<Echo>" + self + "<value xsi:type=\"orrery.DataObject\"/></Echo>" + end, "where wiretest.Sample"},
   };
   // Any exception other than MalformedMessageException escapes the test and fails it, so each
   // case must fail for exactly this reason.
   for (const auto& [body, reason] : cases) {
      try {
         ParseCall(body);
         ADD_FAILURE() << "accepted: " << body;
      } catch (const MalformedMessageException& e) {
         EXPECT_THAT(e.what(), HasSubstr(reason)) << body;
      }
   }
}

TEST(SoapTest, EnvelopesOfAnotherVersionAreAVersionMismatch)
{
   // Body and List are unprefixed here; only the envelope's own namespace varies between the
   // cases.
   const std::string call = "<Body><List><_this type=\"wiretest.Echo\">e</_this><count>1</count></List></Body>";
   // The cases are SOAP 1.2's envelope namespace, another namespace, none at all, SOAP 1.1 bound
   // to a prefix the envelope does not use, and SOAP 1.1 as the default namespace while Envelope
   // carries an unbound prefix.
   for (const char* envelope : {
           "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">",
           "<e:Envelope xmlns:e=\"urn:elsewhere\">",
           "<Envelope>",
           // The prefix the envelope uses is what counts, not another one bound to SOAP 1.1.
           "<e:Envelope xmlns:e=\"urn:elsewhere\" xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">",
           "<e:Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">",
        }) {
      // The closing </Envelope> does not match a prefixed opening tag, yet
      // VersionMismatchException is still expected. The version is therefore judged at the
      // document element, before the end of the document is read.
      EXPECT_THROW(ParseCall(envelope + call + "</Envelope>"),
                   Orrery::Soap::VersionMismatchException)
         << envelope;
   }
   // The text passed in is escaped, so < and > arrive as &lt; and &gt; inside faultstring.
   const std::string fault = Orrery::Soap::SerializeVersionMismatch("only 1.1 <here>");
   EXPECT_THAT(fault, HasSubstr("<faultcode>soapenv:VersionMismatch</faultcode>"));
   EXPECT_THAT(fault, HasSubstr("<faultstring>only 1.1 &lt;here&gt;</faultstring>"));
   EXPECT_THAT(fault, HasSubstr("xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""));
}

// The reader builds values as it reads: what is not XML, and every way to define or fetch an
// entity, is refused before or while values are made, never expanded.
TEST(SoapTest, HostileOrBrokenXmlIsRefusedWithAClearReason)
{
   const auto& echoAny = WireTest::Methods().echoAny;
   const std::string envelope = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body>";
   const std::string end = "</e:Body></e:Envelope>";
   // Wraps a returnval element in a full EchoAnyResponse envelope, so each case differs from a
   // valid answer only where it breaks.
   const auto answer = [&](const std::string& returnval) {
      return envelope + "<EchoAnyResponse>" + returnval + "</EchoAnyResponse>" + end;
   };
   // The opening tag of a string result. Most cases append broken content and the closing tag to
   // it.
   const std::string text = "<returnval xsi:type=\"xsd:string\">";
   // Document type declarations, undefined entities, a bare &, references outside Unicode or to
   // characters XML forbids, forbidden raw bytes, mismatched or unclosed tags, broken attributes
   // and stray text or elements around the root must each be refused with their own reason. The
   // 300 '<' case fails at the first nameless tag.
   const std::vector<std::pair<std::string, std::string>> refused = {
      {"<!DOCTYPE e [<!ENTITY x \"xx\">]>" + answer(text + "&x;</returnval>"), "document type declarations are refused"},
      {"<!DOCTYPE e SYSTEM \"file:///etc/passwd\">" + answer(text + "a</returnval>"), "document type declarations"},
      {answer(text + "&x;</returnval>"), "unknown entity &x;"},
      {answer(text + "a & b</returnval>"), "'&' that begins no reference"},
      {answer(text + "&#0;</returnval>"), "names no character"},
      {answer(text + "&#x110000;</returnval>"), "names no character"},
      {answer(text + "&#xD800;</returnval>"), "names no character"},
      {answer(text + "&#12a;</returnval>"), "names no character"},
      // Characters XML does not allow, as references or as they are, and bytes that are not UTF-8.
      {answer(text + "&#1;</returnval>"), "&#1; names no character XML allows"},
      {answer(text + "&#x1f;</returnval>"), "names no character XML allows"},
      {answer(text + "&#xFFFE;</returnval>"), "names no character XML allows"},
      {answer(text + "a\x01</returnval>"), "the control character 1, which XML does not allow"},
      {answer(text + "\x1b[31m</returnval>"), "the control character 27"},
      {answer(text + "\xff</returnval>"), "not UTF-8"},
      {answer(text + "\xC0\xBC</returnval>"), "not UTF-8"},
      {answer(text + "\xED\xA0\x80</returnval>"), "not UTF-8"},
      {answer(text + "\xEF\xBF\xBF</returnval>"), "not UTF-8"},
      {answer("<returnval\xC3 xsi:type=\"xsd:string\">a</returnval>"), "not UTF-8"},
      {answer(text + "a</returnva>"), "</returnva> closes <returnval>"},
      {envelope + "<EchoAnyResponse>" + text + "a", "the document ends inside <returnval>"},
      {answer(text + "<![CDATA[a</returnval>"), "unterminated CDATA section"},
      {answer(text + "<!-- a</returnval>"), "unterminated comment"},
      {answer("<returnval xsi:type=\"xsd:string>a</returnval>"), "has no quoted value"},
      {answer("<returnval xsi:type=xsd:string>a</returnval>"), "has no quoted value"},
      {answer("<returnval xsi:type>a</returnval>"), "has no value"},
      {answer("<returnval a=\"<\">a</returnval>"), "'<' in the attribute a"},
      {answer(text + "a</returnval>") + "<e:Envelope/>", "a second document element"},
      {answer(text + "a</returnval>") + "tail", "text outside the document element"},
      {"head" + answer(text + "a</returnval>"), "text outside the document element"},
      {answer(text + "a</returnval>") + "</x>", "closes no element"},
      {answer("<returnval xsi:type=\"ArrayOfAnyType\">" + std::string(300, '<') + "</returnval>"), "a tag without a name"},
   };
   // Each body goes through ParseResponse against EchoAny and must be refused with its reason.
   ExpectAnswersRefused(refused, echoAny);
   // Content skipped unread (a header, members a fault's base does not have) still nests only so deep.
   std::string deepHeader = "<e:Header>";
   for (int i = 0; i < 300; ++i) {
      deepHeader += "<h>";
   }
   // substr drops the 8 characters <e:Body> from the end of envelope, so the header follows the
   // Envelope start tag directly. The document is never closed, so the depth error must be raised
   // before the end is reached.
   EXPECT_THAT([&] { Orrery::Soap::ParseResponse(envelope.substr(0, envelope.size() - 8) + deepHeader, echoAny); },
               ThrowsMessage<MalformedMessageException>(HasSubstr("elements nested deeper than 256 levels")));

   // What any XML writer may send besides what ours does: references, CDATA pieces, comments,
   // declarations and single quotes; text in pieces is joined.
   const std::vector<std::pair<std::string, std::string>> taken = {
      {"<returnval xsi:type='xsd:string'>a&amp;<![CDATA[<b>]]>&lt;c&#x41;&#66;<!-- d --></returnval>", "a&<b><cAB"},
      {"<returnval xsi:type=\"xsd:string\">&#9;&#x7f;&#xE9;&#x1F642;</returnval>", "\t\x7f\xC3\xA9\xF0\x9F\x99\x82"},
      {"<returnval xsi:type=\"xsd:string\"><![CDATA[]]></returnval>", ""},
      {"<returnval xsi:type=\"xsd:string\"/>", ""},
   };
   // The first case joins &amp;, a CDATA piece, &lt;, a hex and a decimal reference and a comment
   // into a&<b><cAB. The second shows references to tab, DEL and multi-byte characters being read
   // as their UTF-8 bytes.
   for (const auto& [returnval, value] : taken) {
      // An XML declaration, comments, a processing instruction and newlines are allowed outside
      // the document element, unlike the text refused in the head and tail cases above.
      const std::string body = "<?xml version=\"1.0\"?>\n<!-- before -->" + answer(returnval) + "\n<?after?>\n";
      EXPECT_EQ(Orrery::Unbox<std::string>(Orrery::Soap::ParseResponse(body, echoAny).Get()), value) << body;
   }
   // &quot; and &#9; in an attribute keep a quote and a tab, while the literal tab after b does
   // not.
   Ref<Any> ref = Orrery::Soap::ParseResponse(answer("<returnval xsi:type=\"MoRef\" type=\"a&quot;&#9;b\tc\">x</returnval>"),
                                              echoAny);
   ASSERT_NE(dynamic_cast<MoRef*>(ref.Get()), nullptr);
   EXPECT_EQ(static_cast<MoRef*>(ref.Get())->GetMoType(), "a\"\tb c"); // a raw tab in an attribute reads as a space
}

// Plain ASCII is checked a word of eight bytes at a time and the rest byte by byte: whatever
// alignment a character or a bad byte falls on, within a word or across two, it is read or refused
// exactly where it lies.
TEST(SoapTest, CharactersAreCheckedWhereverTheyFallInTheDocument)
{
   const auto& echoAny = WireTest::Methods().echoAny;
   // Every case sits in the same string result, so only the bytes under test and the padding
   // before them change.
   const auto answer = [](const std::string& text) {
      return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body><EchoAnyResponse>"
             "<returnval xsi:type=\"xsd:string\">" +
             text + "</returnval></EchoAnyResponse></e:Body></e:Envelope>";
   };
   // Two-, three- and four-byte sequences, a mix of them followed by ASCII, the whitespace control
   // characters, the edges of printable ASCII, and references right next to multi-byte characters.
   const std::vector<std::pair<std::string, std::string>> taken = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82" "abcdefgh", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82" "abcdefgh"},
      {"\t\r\n", "\t\r\n"},
      {"~ !\x7f", "~ !\x7f"}, // the edges of printable ASCII
      {"&lt;\xC3\xA9&amp;", "<\xC3\xA9&"}, // references beside runs and multi-byte characters
      {"\xE2\x82\xAC&#x41;", "\xE2\x82\xAC" "A"},
   };
   // Control characters, a lone continuation byte, sequences cut short, a stray continuation byte
   // after a complete two-byte character, and a byte that never occurs in UTF-8.
   const std::vector<std::pair<std::string, std::string>> refused = {
      {"\x01", "the control character 1"}, {"\x1f", "the control character 31"},
      {"\x80", "not UTF-8"},               {"\xC3", "not UTF-8"}, // a sequence cut short
      {"\xE2\x82", "not UTF-8"},           {"\xF0\x9F\x99", "not UTF-8"},
      {"\xC3\xA9\x80", "not UTF-8"},       {"\xFF", "not UTF-8"},
   };
   // Every shift moves the characters across every position of a word and over its boundary.
   for (size_t shift = 0; shift < 17; ++shift) {
      // Padding from 0 to 16 'a' characters moves the tested bytes through every offset modulo 8
      // at least twice, so they fall at every place within a word and across the boundary between
      // two words.
      const std::string before(shift, 'a');
      for (const auto& [raw, value] : taken) {
         // Ten ASCII bytes follow the tested piece, so the reader goes back to plain runs after it
         // and must resume at the right place.
         const Ref<Any> back = Orrery::Soap::ParseResponse(answer(before + raw + "bcdefghijk"), echoAny);
         EXPECT_EQ(Orrery::Unbox<std::string>(back.Get()), before + value + "bcdefghijk") << shift;
      }
      for (const auto& [bad, reason] : refused) {
         const std::string body = answer(before + bad + "bcdefghijk");
         // The expected offset is the byte where reading breaks. For \xC3\xA9\x80 the first two
         // bytes form a whole character, so the error lies two bytes past where bad starts. find
         // works because these bytes occur nowhere earlier in the body.
         const size_t offset = body.find(bad) + (bad.starts_with("\xC3\xA9") ? 2 : 0);
         EXPECT_THAT([&] { Orrery::Soap::ParseResponse(body, echoAny); },
                     ThrowsMessage<MalformedMessageException>(
                        AllOf(HasSubstr(reason), HasSubstr("at offset " + std::to_string(offset)))))
            << shift << " " << reason;
         // As the very last bytes of the document, where the document cuts a sequence short.
         const std::string atEnd = answer(before) + bad;
         // Only the reason is matched here. The control-character cases land after the root as
         // well and must still name themselves, rather than being reported as text outside the
         // document element.
         EXPECT_THAT([&] { Orrery::Soap::ParseResponse(atEnd, echoAny); },
                     ThrowsMessage<MalformedMessageException>(HasSubstr(reason)))
            << shift;
      }
   }
}

// What cannot change (texts, flags, enumeration values) is made once per message and shared by all
// that read alike; a text that takes the place of another is never mistaken for it.
TEST(SoapTest, RecurringValuesOfAMessageAreSharedAndNeverMixedUp)
{
   WireTest::ColorType(); // known to this process
   std::string items;
   std::vector<std::string> expected;
   for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 600; ++i) {
         // Rounds 0 and 2 give the same 600 texts and round 1 gives 600 empty strings. i * 7919 %
         // 1000 scatters them, e.g. i = 1 gives t919 and i = 2 gives t838, and the 600 values
         // within a round are distinct.
         const std::string text = round == 1 ? "" : "t" + std::to_string(i * 7919 % 1000);
         items += "<AnyType xsi:type=\"xsd:string\">" + text + "</AnyType>";
         expected.push_back(text);
      }
   }
   const std::string longText(200, 'x');
   // Seven extra items: two copies of the 200-character text, booleans written as true and as 1,
   // blue twice and red once.
   items += "<AnyType xsi:type=\"xsd:string\">" + longText + "</AnyType><AnyType xsi:type=\"xsd:string\">" + longText +
            "</AnyType><AnyType xsi:type=\"xsd:boolean\">true</AnyType><AnyType xsi:type=\"xsd:boolean\">1</AnyType>"
            "<AnyType xsi:type=\"wiretest.Color\">blue</AnyType><AnyType xsi:type=\"wiretest.Color\">blue</AnyType>"
            "<AnyType xsi:type=\"wiretest.Color\">red</AnyType>";
   const std::string body = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body><EchoAnyResponse>"
                            "<returnval xsi:type=\"ArrayOfAnyType\">" +
                            items + "</returnval></EchoAnyResponse></e:Body></e:Envelope>";
   Ref<Any> back = Orrery::Soap::ParseResponse(body, WireTest::Methods().echoAny);
   auto* array = dynamic_cast<Orrery::DataArray*>(back.Get());
   ASSERT_NE(array, nullptr);
   // 1,800 texts from the rounds plus the 7 extra items.
   ASSERT_EQ(array->GetLength(), expected.size() + 7);
   for (size_t i = 0; i < expected.size(); ++i) {
      // Every text must be read as written, so a shared value is never handed to a different text
      // that happens to take its place.
      EXPECT_EQ(Orrery::Unbox<std::string>(array->GetItem(i)), expected[i]) << i;
   }
   // Items 600 and 1199 both lie in round 1 and are both empty, so the same value object must be
   // shared.
   EXPECT_EQ(array->GetItem(600), array->GetItem(1199)); // the same text, read again
   const size_t tail = expected.size();
   // For the long text only the value is checked; whether the two copies share one object is not
   // asserted.
   EXPECT_EQ(Orrery::Unbox<std::string>(array->GetItem(tail + 1)), longText);
   // true and 1 read as the same boolean, and here as the same object.
   EXPECT_EQ(array->GetItem(tail + 2), array->GetItem(tail + 3));
   EXPECT_EQ(array->GetItem(tail + 4), array->GetItem(tail + 5));
   // The two blues share one value, and red, read after them, comes out as a different value
   // rather than a reused blue.
   EXPECT_EQ(array->GetItem(tail + 5)->ToString(), "blue");
   EXPECT_EQ(array->GetItem(tail + 6)->ToString(), "red");
}

// An answer read in place gives back what it has read while it makes the values: megabytes of
// values, nested or not, come out as from a copy, and a fault found late still names the elements
// it lies in.
TEST(SoapTest, LargeAnswerReadInPlaceGivesTheSameValuesAndFaults)
{
   const auto& echoAny = WireTest::Methods().echoAny;
   std::string nested = "<AnyType xsi:type=\"ArrayOfAnyType\">";
   for (int i = 0; i < 20'000; ++i) {
      nested += "<AnyType xsi:type=\"xsd:string\">nested " + std::to_string(i) + " &amp; more</AnyType>";
   }
   nested += "</AnyType>";
   std::string flat;
   for (int i = 0; i < 30'000; ++i) {
      flat += "<AnyType xsi:type=\"xsd:int\">" + std::to_string(i) + "</AnyType>";
   }
   const auto answer = [](const std::string& items, const std::string& close) {
      return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body><EchoAnyResponse>"
             "<returnval xsi:type=\"ArrayOfAnyType\">" +
             items + close + "</EchoAnyResponse></e:Body></e:Envelope>";
   };
   // Case 0 is well formed. Case 1 adds stray text after the items, case 2 closes returnval with a
   // wrong tag at the very end, and case 3 puts a non-int last. Each lies behind megabytes of
   // values, so the fault is found late.
   const std::vector<std::string> bodies = {
      answer(nested + flat + nested, "</returnval>"),
      answer(flat + nested + "text", "</returnval>"),
      answer(nested + flat, "</returnva>"),
      answer(flat + nested + "<AnyType xsi:type=\"xsd:int\">x</AnyType>", "</returnval>"),
   };
   for (size_t i = 0; i < bodies.size(); ++i) {
      // size_t{2} << 20 is 2 MiB. Every body must be larger than that, so the in-place reader
      // works through a large input.
      ASSERT_GT(bodies[i].size(), size_t{2} << 20);
      std::string copied;
      std::string inPlace;
      try {
         // The string_view overload reads from a copy. The std::string temporary passed below is
         // the in-place path.
         copied = Text(Orrery::Soap::ParseResponse(std::string_view(bodies[i]), echoAny).Get());
      } catch (const MalformedMessageException& e) {
         copied = e.what();
      }
      try {
         inPlace = Text(Orrery::Soap::ParseResponse(std::string(bodies[i]), echoAny).Get());
      } catch (const MalformedMessageException& e) {
         inPlace = e.what();
      }
      // Both the formatted values and the error texts must match exactly, so a fault found late
      // names the same elements on either path.
      EXPECT_EQ(inPlace, copied) << i;
      // The i-th expected text: the last nested string for the well-formed body, then each broken
      // body's reason.
      EXPECT_THAT(copied, HasSubstr(std::vector<std::string>{"nested 19999 & more", "text inside the array <returnval>",
                                                             "</returnva> closes <returnval>", "'x' is not an int"}[i]));
   }
}

TEST(SoapTest, UnknownMethodIsMethodNotFound)
{
   const std::string body = "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><Explode>"
                            "<_this type=\"wiretest.Echo\">e</_this></Explode></Body></Envelope>";
   try {
      ParseCall(body);
      ADD_FAILURE() << "accepted";
   } catch (const Orrery::Fault::MethodNotFound::Exception& e) {
      // Explode names no method of the type. The MethodNotFound fault carries the element name
      // exactly as sent.
      EXPECT_EQ(e.GetFault()->GetMethod(), "Explode");
   }
}

// An untyped value: a list holding a list ..., levels elements deep from the outer one named name.
std::string NestedLists(const std::string& name, int levels)
{
   // levels counts the outer element too: NestedLists("value", 3) gives value, then AnyType, then
   // AnyType, three arrays in all.
   std::string text = "<" + name + " xsi:type=\"ArrayOfAnyType\">";
   for (int i = 1; i < levels; ++i) {
      text += "<AnyType xsi:type=\"ArrayOfAnyType\">";
   }
   for (int i = 1; i < levels; ++i) {
      text += "</AnyType>";
   }
   return text + "</" + name + ">";
}

TEST(SoapTest, DeepNestingIsRefusedNotOverflowed)
{
   const std::string envelope = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
   const std::string end = "</soapenv:Body></soapenv:Envelope>";
   const auto request = [&](int levels) {
      return envelope + "<EchoAny><_this type=\"wiretest.Echo\">e</_this>" + NestedLists("value", levels) +
             "</EchoAny>" + end;
   };
   const auto response = [&](int levels) {
      return envelope + "<EchoAnyResponse>" + NestedLists("returnval", levels) + "</EchoAnyResponse>" + end;
   };
   // 64 levels are read in both directions. 65 and 10,000 are refused with the value message, so
   // the value limit trips before the 256-level element limit and before deep recursion.
   EXPECT_NO_THROW(ParseCall(request(64)));
   EXPECT_NO_THROW(Orrery::Soap::ParseResponse(response(64), WireTest::Methods().echoAny));
   for (int levels : {65, 10'000}) {
      SCOPED_TRACE(levels);
      EXPECT_THAT([&] { ParseCall(request(levels)); },
                  ThrowsMessage<MalformedMessageException>(HasSubstr("values nested deeper than 64 levels")));
      EXPECT_THAT([&] { Orrery::Soap::ParseResponse(response(levels), WireTest::Methods().echoAny); },
                  ThrowsMessage<MalformedMessageException>(HasSubstr("values nested deeper than 64 levels")));
   }
}

// ---- Value budget ----

// A call of method on the echo object with the given parameter elements.
std::string CallOf(const std::string& method, const std::string& params)
{
   // _this always names wiretest.Echo with id e, so only the method element and its parameters
   // vary between calls.
   return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
          method + "><_this type=\"wiretest.Echo\">e</_this>" + params + "</" + method +
          "></soapenv:Body></soapenv:Envelope>";
}

std::string Repeated(const std::string& piece, size_t times)
{
   std::string text;
   // Reserved once, since some pieces are repeated 250,000 times.
   text.reserve(piece.size() * times);
   for (size_t i = 0; i < times; ++i) {
      text += piece;
   }
   return text;
}

Orrery::Soap::Request ParseWithin(const std::string& body, size_t valueBudget)
{
   // The same call as ParseCall but with a budget chosen by the test.
   return Orrery::Soap::ParseRequest(body, &Orrery::Soap::ResolveByType, valueBudget);
}

// Each shape's small elements become values many times their size: a budget of the body's size
// refuses them, one well above what they really take lets them through.
TEST(SoapTest, ValuesBeyondTheirBudgetAreRefusedWhileTheyAreMade)
{
   constexpr size_t items = 2000;
   // Each shape packs many tiny elements, so the values it makes are worth far more than its
   // bytes. Nested arrays stop at 60 levels, below the 64-level limit, so only the budget is being
   // tested.
   const std::vector<std::pair<std::string, std::string>> shapes = {
      {"strings in an array field", CallOf("Echo", "<value>" + Repeated("<tags/>", items) + "</value>")},
      {"small data objects", CallOf("Echo", "<value>" + Repeated("<items/>", items) + "</value>")},
      {"references", CallOf("EchoAny", "<value xsi:type=\"ArrayOfMoRef\">" +
                                          Repeated("<MoRef type=\"a\">b</MoRef>", items) + "</value>")},
      {"ints", CallOf("EchoAny", "<value xsi:type=\"ArrayOfInt\">" + Repeated("<Int>1</Int>", items) + "</value>")},
      {"empty arrays", CallOf("EchoAny", "<value xsi:type=\"ArrayOfAnyType\">" +
                                            Repeated("<AnyType xsi:type=\"ArrayOfAnyType\"/>", items) + "</value>")},
      {"nested arrays", CallOf("EchoAny", NestedLists("value", 60))},
   };
   for (const auto& [shape, body] : shapes) {
      SCOPED_TRACE(shape);
      // A budget equal to the body's size refuses every shape while its values are being made.
      // Thirty-two times the size lets every shape through.
      EXPECT_THAT([&] { ParseWithin(body, body.size()); },
                  ThrowsMessage<Orrery::Soap::ValueBudgetExceededException>(
                     HasSubstr("The request makes more values than its size allows")));
      EXPECT_NO_THROW(ParseWithin(body, 32 * body.size()));
   }
}

TEST(SoapTest, TextIsChargedByItsLength)
{
   const std::string body = CallOf("EchoAny", "<value xsi:type=\"xsd:string\">" + std::string(100'000, 'x') + "</value>");
   // A 100,000-character string fails with a budget of 100,000 and fits in 101,000, so its cost
   // lies above 100,000 and at most 101,000.
   EXPECT_THROW(ParseWithin(body, 100'000), Orrery::Soap::ValueBudgetExceededException);
   const Orrery::Soap::Request call = ParseWithin(body, 101'000);
   EXPECT_EQ(Orrery::Unbox<std::string>(call.args[0].Get()).size(), 100'000u);
}

// The server's budget: a client cannot make a request of a megabyte cost tens of megabytes.
TEST(SoapTest, DenseRequestIsRefusedWithinTheServersBudgetForItsSize)
{
   // Each <items/> is 8 bytes, so the body is about 2 MB. ParseCall's budget, taken from
   // body.size(), must still refuse it.
   const std::string body = CallOf("Echo", "<value>" + Repeated("<items/>", 250'000) + "</value>");
   EXPECT_THAT([&] { ParseCall(body); }, ThrowsMessage<Orrery::Soap::ValueBudgetExceededException>(
                                            HasSubstr("The request makes more values than its size allows")));
}

// The densest requests clients really make stay within the server's budget for their size.
TEST(SoapTest, LargeRealisticRequestsPassTheServersBudget)
{
   using PC = Orrery::Core::PropertyCollector;
   // A property collector reference whose type name is taken from PropertyCollector's own type.
   const MoRef collector(PC::StaticType().GetName(), "propertyCollector");
   std::vector<Ref<PC::ObjectSpec>> objectSpecs;
   for (int i = 0; i < 10'000; ++i) {
      Ref<MoRef> machine(new MoRef("cairn.VirtualMachine", "vm-" + std::to_string(100'000 + i)));
      objectSpecs.emplace_back(new PC::ObjectSpec(machine.Get()));
   }
   Ref<PC::FilterSpec> spec(new PC::FilterSpec(
      {Ref<PC::PropertySpec>(new PC::PropertySpec("cairn.VirtualMachine", {"name", "runtime.powerState"}))}, objectSpecs));
   // The filter is serialized as a client would send it and then parsed under the server's budget.
   // Reaching the length check means the parse passed.
   const std::string filter =
      Orrery::Soap::SerializeRequest(Ns, collector, PC::CreateFilterMethod(), {Ref<Any>(spec.Get()), Box(false)});
   const Orrery::Soap::Request call = ParseCall(filter);
   EXPECT_EQ(dynamic_cast<PC::FilterSpec&>(*call.args[0]).GetObjectSet()->GetLength(), 10'000u);

   Ref<Orrery::DataArray> machines(new Orrery::DataArray(MoRef::StaticType()));
   // 100,000 references in a single array, each about as long as a real one.
   for (int i = 0; i < 100'000; ++i) {
      machines->Append(Ref<MoRef>(new MoRef("cairn.VirtualMachine", "vm-" + std::to_string(100'000 + i))).Get());
   }
   const std::string references =
      Orrery::Soap::SerializeRequest(Ns, EchoRef, WireTest::Methods().echoAny, {Ref<Any>(machines.Get())});
   EXPECT_EQ(dynamic_cast<Orrery::DataArray&>(*ParseCall(references).args[0]).GetLength(), 100'000u);
}

TEST(SoapTest, ReplyThatLeavesOutARequiredFieldIsRefusedNamingTypeAndField)
{
   const auto& echoAny = WireTest::Methods().echoAny;
   WireTest::Stamp::StaticType(); // registered before the answers name it
   const std::string envelope = "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body>";
   const std::string end = "</e:Body></e:Envelope>";
   // value is spliced in just after the opening quote of xsi:type, so each case starts with the
   // type name and its closing quote.
   const auto answer = [&](const std::string& value) {
      return envelope + "<EchoAnyResponse><returnval xsi:type=\"" + value + "</returnval></EchoAnyResponse>" + end;
   };
   // A missing serial, a missing label, a label missing in a value nested inside a Sample, and a
   // fault detail with no obj: each must name its type and the field.
   const std::vector<std::pair<std::string, std::string>> refused = {
      {answer("wiretest.Stamp\"><label>a</label>"), "wiretest.Stamp lacks its required field serial"},
      {answer("wiretest.Stamp\"><serial>1</serial><final>true</final>"), "wiretest.Stamp lacks its required field label"},
      {answer("wiretest.Sample\"><anything xsi:type=\"wiretest.Stamp\"><serial>1</serial></anything>"),
       "wiretest.Stamp lacks its required field label"},
      {envelope + "<e:Fault><faultcode>e:Server</faultcode><faultstring>gone</faultstring><detail>"
                  "<ManagedObjectNotFoundFault xsi:type=\"orrery.fault.ManagedObjectNotFound\"/></detail></e:Fault>" +
          end,
       "orrery.fault.ManagedObjectNotFound lacks its required field obj"},
   };
   ExpectAnswersRefused(refused, echoAny);
   // Only the optional field left out: read as sent.
   Ref<Any> back = Orrery::Soap::ParseResponse(answer("wiretest.Stamp\"><label>a</label><serial>1</serial>"), echoAny);
   auto* stamp = dynamic_cast<WireTest::Stamp*>(back.Get());
   ASSERT_NE(stamp, nullptr);
   EXPECT_EQ(Orrery::Unbox<int32_t>(stamp->GetField("serial")), 1);
   // The optional field final stays unset instead of taking a default value.
   EXPECT_EQ(stamp->GetField("final"), nullptr);
}

TEST(SoapTest, ResponseToAnotherMethodIsMalformed)
{
   // A List response with a null result. Read against Echo, it must be refused as malformed.
   const std::string body = Orrery::Soap::SerializeResponse(Ns, WireTest::Methods().list, nullptr);
   EXPECT_THROW(Orrery::Soap::ParseResponse(body, WireTest::Methods().echo), MalformedMessageException);
}

// ---- Versions ----

TEST(VersionTest, HubVersionsAreNewerCompatibleWithOlder)
{
   // version5 reports the version string 4.0, so model names and version strings are numbered
   // differently. Lookups by namespace with or without urn:, by WSDL namespace, and for the newest
   // version all give the same object.
   Orrery::Version* v5 = Orrery::FindVersionByModelName("cairn.version.version5");
   ASSERT_NE(v5, nullptr);
   EXPECT_EQ(v5->GetVersionString(), "4.0");
   EXPECT_EQ(v5->GetNamespace(), "cairn25");
   EXPECT_EQ(v5->GetWsdlNamespace(), "urn:cairn25/4.0");
   EXPECT_EQ(v5->GetXmlNamespace(), "urn:cairn25");
   EXPECT_EQ(Orrery::FindVersion("cairn25", "4.0"), v5);
   EXPECT_EQ(Orrery::FindVersion("urn:cairn25", "4.0"), v5);
   EXPECT_EQ(Orrery::FindVersionByWsdlNamespace("urn:cairn25/4.0"), v5);
   EXPECT_EQ(Orrery::GetNewestVersion("cairn25"), v5);
   const auto versions = Orrery::GetVersions("cairn25");
   // Five cairn25 versions, in order from version1 to version5.
   ASSERT_EQ(versions.size(), 5u);
   for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(versions[i]->GetModelName(), "cairn.version.version" + std::to_string(i + 1));
      for (size_t j = 0; j < versions.size(); ++j) {
         // A version is compatible with itself and every older one: IsCompatible holds exactly
         // when j <= i.
         EXPECT_EQ(versions[i]->IsCompatible(versions[j]), j <= i) << i << " " << j;
      }
   }
   // The compatible list ends with the version itself and holds all five.
   EXPECT_EQ(v5->GetCompatibleVersions().back(), v5);
   EXPECT_EQ(v5->GetCompatibleVersions().size(), 5u);
}

TEST(VersionTest, DrVersionsAndLookupsThatFail)
{
   // Compatibility stays within one namespace: dr0 1.5 accepts dr0 1.0, but not the reverse and
   // not cairn25 1.0, and a null argument gives false.
   Orrery::Version* dr = Orrery::FindVersion("dr0", "1.5");
   ASSERT_NE(dr, nullptr);
   Orrery::Version* older = Orrery::FindVersion("dr0", "1.0");
   ASSERT_NE(older, nullptr);
   EXPECT_TRUE(dr->IsCompatible(older));
   EXPECT_FALSE(older->IsCompatible(dr));
   EXPECT_FALSE(dr->IsCompatible(Orrery::FindVersion("cairn25", "1.0")));
   EXPECT_FALSE(dr->IsCompatible(nullptr));
   // An unknown version string, namespace, model name or WSDL namespace each returns nullptr
   // rather than throwing.
   EXPECT_EQ(Orrery::FindVersion("dr0", "9.9"), nullptr);
   EXPECT_EQ(Orrery::FindVersion("nope", "1.5"), nullptr);
   EXPECT_EQ(Orrery::FindVersionByModelName("cairn.version.version6"), nullptr);
   EXPECT_EQ(Orrery::FindVersionByWsdlNamespace("urn:dr0"), nullptr);
}

} // namespace
