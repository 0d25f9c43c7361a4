// The WSDL of both served APIs: well-formed, complete over the type registry, and closed (every
// name a document uses is defined in it).

#include "hubFixture.h"

#include <hubsim/drServer.h>

#include <orrery/methodFault.h>
#include <orrery/registry.h>
#include <orrery/soap.h>
#include <orrery/wsdl.h>

#include <basalt/exception.h>

#include <pugixml.hpp>

#include <set>

namespace HubSimTest {
namespace {

// A parse failure is recorded as a test failure, with pugixml's description and byte offset, but
// it does not stop the test; the document is returned either way.
pugi::xml_document Parse(const std::string& text)
{
   pugi::xml_document document;
   const pugi::xml_parse_result parsed = document.load_string(text.c_str());
   EXPECT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;
   return document;
}

// Collects the name attribute of every node the XPath selects under parent. A node with no name
// adds the empty string, and duplicates collapse, so the sets cannot show how often a name
// appears.
std::set<std::string> Names(const pugi::xml_node& parent, const char* xpath)
{
   std::set<std::string> names;
   for (const pugi::xpath_node& found : parent.select_nodes(xpath)) {
      names.insert(found.node().attribute("name").value());
   }
   return names;
}

// The names that one interface document defines, by what they name.
struct Interface {
   explicit Interface(const std::string& text) : document(Parse(text))
   {
      // The prefixes are matched literally, because pugixml's XPath compares prefixed names as
      // plain text rather than by namespace.
      const pugi::xml_node schema = document.select_node("/definitions/types/xsd:schema").node();
      types = Names(schema, "xsd:complexType | xsd:simpleType");
      elements = Names(schema, "xsd:element");
      messages = Names(document, "/definitions/message");
      operations = Names(document, "/definitions/portType/operation");
      // Operations are read from both the portType and the binding so ExpectClosed can check that
      // the two lists match.
      boundOperations = Names(document, "/definitions/binding/operation");
   }

   pugi::xml_document document;
   std::set<std::string> types;
   std::set<std::string> elements;
   std::set<std::string> messages;
   std::set<std::string> operations;
   std::set<std::string> boundOperations;
};

// Returns the part before the first dot, so "cairn.fault.HostLinkFault" gives "cairn". A name with
// no dot gives the empty string, which ExpectEveryTypeOfTheFamily treats as shared.
std::string Family(const std::string& typeName)
{
   const size_t dot = typeName.find('.');
   return dot == std::string::npos ? std::string() : typeName.substr(0, dot);
}

// Every registered type of the family (and the shared ones) is in the API's schema, or its
// methods are, and no type of another family is.
void ExpectEveryTypeOfTheFamily(const Interface& api, const std::string& family)
{
   for (const Orrery::Type* type : Orrery::GetRegisteredTypes()) {
      // An array is judged by its innermost element type, so an array of arrays of a dr type
      // counts as dr.
      const Orrery::Type* innermost = type;
      while (innermost->GetKind() == Orrery::TypeKind::Array) {
         innermost = innermost->GetElementType();
      }
      const std::string typeFamily = Family(innermost->GetName());
      // The wire name is taken from the outer type, so arrays are looked up under their own array
      // names.
      const std::string wireName = Orrery::Soap::WireTypeName(*type);
      if (wireName.starts_with("xsd:")) {
         continue; // the schema's own
      }
      // Shared types are those with no family and those of the orrery family; a type outside the
      // API must be absent, not merely left unchecked.
      const bool inApi = typeFamily.empty() || typeFamily == "orrery" || typeFamily == family;
      EXPECT_EQ(api.types.count(wireName), inApi ? 1u : 0u) << type->GetName() << " in the " << family << " API";
      if (!inApi) {
         continue;
      }
      // A fault also needs the element that carries it inside a SOAP fault.
      if (type->IsA(Orrery::MethodFault::StaticType())) {
         EXPECT_EQ(api.elements.count(Orrery::Soap::FaultElementName(*type)), 1u) << type->GetName();
      }
      // Each declared method needs a request element, a response element named with "Response"
      // appended, and a portType operation.
      for (const Orrery::MethodInfo* method : Orrery::GetDeclaredMethods(*type)) {
         EXPECT_EQ(api.elements.count(method->name), 1u) << method->name;
         EXPECT_EQ(api.elements.count(method->name + "Response"), 1u) << method->name;
         EXPECT_EQ(api.operations.count(method->name), 1u) << method->name;
      }
   }
}

// Every prefixed name the document refers to is defined in it.
void ExpectClosed(const Interface& api)
{
   // Strips prefix from name, or returns empty when the prefix is missing, so a reference with the
   // wrong prefix looks up "" and fails its count.
   const auto local = [](const std::string& name, const char* prefix) {
      return name.starts_with(prefix) ? name.substr(std::string(prefix).size()) : std::string();
   };
   size_t references = 0;
   for (const pugi::xpath_node& found : api.document.select_nodes("//@type | //@base | //@element | //@message")) {
      const std::string value = found.attribute().value();
      const std::string attribute = found.attribute().name();
      // xsd: names are built in, and a binding's type attribute names a portType, which is not
      // among the collected sets.
      if (value.starts_with("xsd:") || (attribute == "type" && found.parent().name() == std::string("binding"))) {
         continue;
      }
      ++references;
      if (attribute == "element") {
         EXPECT_EQ(api.elements.count(local(value, "tns:")), 1u) << value;
      } else if (attribute == "message") {
         EXPECT_EQ(api.messages.count(local(value, "interface:")), 1u) << value;
      } else {
         EXPECT_EQ(api.types.count(local(value, "tns:")), 1u) << value;
      }
   }
   // Fails if the XPath matched nothing, which would otherwise make the loop pass without checking
   // anything.
   EXPECT_GT(references, 0u);
   // Every portType operation is bound, and no binding names an operation the portType lacks.
   EXPECT_EQ(api.operations, api.boundOperations);
}

class WsdlTest : public HubTest {
protected:
   // This DR server is never started here; the tests only read documents it produces in memory.
   HubSim::DrServer dr{HubSim::DrServerOptions()};
};

TEST_F(WsdlTest, EachApiDescribesEveryTypeOfItsFamilyAndOnlyNamesWhatItDefines)
{
   const Interface hubApi(hub.GetInterfaceDocument());
   ExpectEveryTypeOfTheFamily(hubApi, "cairn");
   ExpectClosed(hubApi);
   for (const char* shown : {"RetrieveServiceContent", "Login", "Logout", "RetrieveContents", "WaitForUpdates"}) {
      EXPECT_EQ(hubApi.operations.count(shown), 1u) << shown;
   }

   const Interface drApi(dr.GetInterfaceDocument());
   ExpectEveryTypeOfTheFamily(drApi, "dr");
   ExpectClosed(drApi);
   for (const char* shown : {"RetrieveContent", "Login", "LoginAdmin", "Logout", "RetrieveContents"}) {
      EXPECT_EQ(drApi.operations.count(shown), 1u) << shown;
   }
}

TEST_F(WsdlTest, TheServiceDocumentImportsTheAdvertisedVersionFromBesideItself)
{
   struct Case {
      HubSim::SimulatedServer& server;
      const char* wsdlPath;
      const char* interfacePath;
      const char* wsdlNamespace;
   };
   for (const Case& c : {Case{hub, HubSim::Hub::WsdlPath, "/sdk/cairn25.wsdl", "urn:cairn25/4.0"},
                         Case{dr, HubSim::DrServer::WsdlPath, "/dr0.wsdl", "urn:dr0/1.5"}}) {
      SCOPED_TRACE(c.wsdlPath);
      const pugi::xml_document service = Parse(c.server.GetWsdlDocument());
      // What clients that predate the versions document read.
      EXPECT_STREQ(service.select_node("/definitions/import/@namespace").attribute().value(), c.wsdlNamespace);
      const std::string location = service.select_node("/definitions/import/@location").attribute().value();
      // The import location is relative to the WSDL's directory. For example, a WSDL at
      // "/a/x.wsdl" with location "y.wsdl" resolves to "/a/y.wsdl".
      EXPECT_EQ(c.server.GetInterfacePath(), std::string(c.wsdlPath).substr(0, std::string(c.wsdlPath).rfind('/') + 1) + location);
      EXPECT_EQ(c.server.GetInterfacePath(), c.interfacePath);
      // Each service document names exactly one SOAP endpoint address.
      EXPECT_EQ(service.select_nodes("/definitions/service/port/soap:address").size(), 1u);
      const pugi::xml_document api = Parse(c.server.GetInterfaceDocument());
      EXPECT_STREQ(api.select_node("/definitions/@targetNamespace").attribute().value(), c.wsdlNamespace);
   }

   // Changing the version must change the import namespace, the interface's target namespace and
   // the SOAP action together.
   hub.SetApiVersion("2.5");
   const pugi::xml_document service = Parse(hub.GetWsdlDocument());
   EXPECT_STREQ(service.select_node("/definitions/import/@namespace").attribute().value(), "urn:cairn25/2.5");
   const pugi::xml_document api = Parse(hub.GetInterfaceDocument());
   EXPECT_STREQ(api.select_node("/definitions/@targetNamespace").attribute().value(), "urn:cairn25/2.5");
   EXPECT_STREQ(api.select_node("//soap:operation/@soapAction").attribute().value(), "urn:cairn25/2.5");
}

// Two element names alike would make calls ambiguous on the wire.
TEST(WsdlNamesTest, TwoMethodsOfOneNameInAnApiAreRefused)
{
   // The static runs the definitions only once per process, even if the test is repeated, because
   // the types go into a registry that GetRegisteredTypes reads globally.
   static const bool defined = [] {
      for (const char* type : {"wsdlclash.First", "wsdlclash.Second"}) {
         Orrery::DefineMethod(Orrery::Type::DefineManaged(type, nullptr), "Ping", {}, nullptr);
      }
      return true;
   }();
   ASSERT_TRUE(defined);
   // The service covers family wsdlclash, and both of its types declare Ping, so the interface
   // document would need two Ping elements.
   Orrery::Wsdl::ServiceDescription service{Orrery::FindVersion("cairn25", "4.0"), "clashService", "wsdlclash",
                                            "https://127.0.0.1:1/clash"};
   EXPECT_THROW(Orrery::Wsdl::MakeInterfaceDocument(service), Basalt::InvalidStateException);
   // With no version, even the service document is refused, as an invalid argument.
   service.version = nullptr;
   EXPECT_THROW(Orrery::Wsdl::MakeServiceDocument(service), Basalt::InvalidArgumentException);
}

} // namespace
} // namespace HubSimTest
