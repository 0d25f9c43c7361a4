/*
 * Generates the two WSDL documents of a service. The service document names the address and
 * imports the interface document, which holds the schema, messages, port type and SOAP binding.
 * CollectApi gathers from the type registry the types, array forms, methods and fault elements of
 * one type family, keyed by name so each appears once and in name order. The writers then emit
 * them through Element, whose constructor opens a tag and whose destructor closes it, so element
 * nesting follows C++ scope and declaration order.
 */
#include <orrery/wsdl.h>

#include "xmlWriter.h"

#include <orrery/methodFault.h>
#include <orrery/registry.h>
#include <orrery/soap.h>

#include <basalt/exception.h>

#include <map>
#include <vector>

namespace Orrery::Wsdl {

namespace {

using Soap::XmlWriter;

constexpr const char* WsdlNs = "http://schemas.xmlsoap.org/wsdl/";
constexpr const char* SoapBindingNs = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr const char* XsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* HttpTransport = "http://schemas.xmlsoap.org/soap/http";
// The schema's types and elements go by "tns:" (the version's XML namespace), the interface
// document's messages, port type and binding by "interface:" (its WSDL namespace).
constexpr const char* ReferenceType = "tns:MoRef";

// An element open for its life; attributes only before the first child.
class Element {
public:
   // A temporary such as Element(out, "x").Set(...) opens and closes within one statement, which
   // writes an empty element with attributes.
   Element(XmlWriter& out, std::string name) : _out(out), _name(std::move(name)) { _out.Open(_name); }
   ~Element() { _out.Close(_name); }
   Element(const Element&) = delete;
   Element& operator=(const Element&) = delete;

   Element& Set(std::string_view name, std::string_view value)
   {
      _out.Attribute(name, value);
      return *this;
   }

private:
   XmlWriter& _out;
   const std::string _name;
};

// What one API holds, each part by name.
struct Api {
   std::vector<const Type*> types;            // enums, data objects and managed types
   std::map<std::string, const Type*> arrays; // by wire name: the type of their items
   std::map<std::string, const MethodInfo*> methods;
   std::map<std::string, const Type*> faults; // by detail element name
};

bool InApi(const std::string& typeName, const std::string& family)
{
   const size_t dot = typeName.find('.');
   if (dot == std::string::npos) {
      // A name without a dot belongs to every API; a dotted one belongs only when its first
      // segment is "orrery" or the family, so for family "abc", "abc.Foo" is in and "xyz.Foo" is
      // out.
      return true;
   }
   const std::string_view prefix = std::string_view(typeName).substr(0, dot);
   return prefix == "orrery" || prefix == family;
}

template <typename Value>
void AddUnique(std::map<std::string, const Value*>& map, const std::string& name, const Value* value, const char* what)
{
   const auto [it, added] = map.emplace(name, value);
   // Reaching the same object twice is harmless; only two different objects under one element name
   // fail, since the schema declares one global element per name.
   if (!added && it->second != value) {
      throw Basalt::InvalidStateException(std::string("Two ") + what + " of one API share the element name " + name);
   }
}

Api CollectApi(const std::string& family)
{
   Api api;
   for (const Type* type : GetRegisteredTypes()) {
      const Type* innermost = type;
      // Nested arrays are unwrapped, so an array belongs to the API of its innermost item type.
      while (innermost->GetKind() == TypeKind::Array) {
         innermost = innermost->GetElementType();
      }
      if (!InApi(innermost->GetName(), family)) {
         continue;
      }
      if (type != innermost) {
         // For an array type the key is its wire name and the value its element type, which is
         // what WriteArrayType writes items of.
         api.arrays.emplace(Soap::WireTypeName(*type), type->GetElementType());
         continue;
      }
      // Every non-array type that passes, primitives included, also gets an "ArrayOf" form;
      // emplace keeps the first entry for a name.
      api.arrays.emplace("ArrayOf" + Soap::ArrayItemName(*type), type);
      switch (type->GetKind()) {
      case TypeKind::Enum:
      case TypeKind::DataObject:
         api.types.push_back(type);
         if (type->IsA(MethodFault::StaticType())) {
            AddUnique(api.faults, Soap::FaultElementName(*type), type, "faults");
         }
         break;
      case TypeKind::ManagedObject:
         api.types.push_back(type);
         for (const MethodInfo* method : GetDeclaredMethods(*type)) {
            AddUnique(api.methods, method->name, method, "methods");
         }
         break;
      default:
         break; // primitives are the schema's own types, or (the reference) written once
      }
   }
   return api;
}

// How the schema names the type of a value declared as type.
std::string SchemaType(const Type& type)
{
   // Managed objects travel as references, so both kinds use the one reference type.
   if (type.GetKind() == TypeKind::ManagedObject || type.GetKind() == TypeKind::MoRef) {
      return ReferenceType;
   }
   const std::string wire = Soap::WireTypeName(type);
   // XML Schema's own types keep their "xsd:" prefix, and every other type is placed in the target
   // namespace.
   return wire.starts_with("xsd:") ? wire : "tns:" + wire;
}

void WriteElement(XmlWriter& out, const std::string& name, const Type& type, bool optional, bool repeated)
{
   Element member(out, "xsd:element");
   member.Set("name", name).Set("type", SchemaType(type));
   if (optional || repeated) {
      // minOccurs 0 marks optional and repeated members alike, and only repeated ones also get
      // maxOccurs unbounded.
      member.Set("minOccurs", "0");
   }
   if (repeated) {
      member.Set("maxOccurs", "unbounded");
   }
}

// A field, parameter or result: arrays are one element per item, and may have none.
void WriteMember(XmlWriter& out, const std::string& name, const Type& declared, bool optional)
{
   const bool array = declared.GetKind() == TypeKind::Array;
   WriteElement(out, name, array ? *declared.GetElementType() : declared, optional, array);
}

void WriteReferenceType(XmlWriter& out)
{
   Element type(out, "xsd:complexType");
   type.Set("name", "MoRef");
   Element content(out, "xsd:simpleContent");
   Element extension(out, "xsd:extension");
   extension.Set("base", "xsd:string");
   Element(out, "xsd:attribute").Set("name", "type").Set("type", "xsd:string").Set("use", "required");
}

void WriteEnumType(XmlWriter& out, const Type& type)
{
   Element simple(out, "xsd:simpleType");
   simple.Set("name", type.GetName());
   Element restriction(out, "xsd:restriction");
   restriction.Set("base", "xsd:string");
   for (const std::string& value : type.GetEnumValues()) {
      Element(out, "xsd:enumeration").Set("value", value);
   }
}

// The fields (a managed type's properties) that type adds to its base's, and the attribute every
// fault detail carries.
void WriteOwnMembers(XmlWriter& out, const Type& type)
{
   const auto& fields = type.GetFields();
   {
      Element sequence(out, "xsd:sequence");
      // The loop starts past the base's field count because Type copies base fields in front of
      // its own; a base with 2 fields and a type with 5 writes indexes 2 to 4.
      for (size_t i = type.GetBase() != nullptr ? type.GetBase()->GetFields().size() : 0; i < fields.size(); ++i) {
         WriteMember(out, fields[i].name, *fields[i].type, fields[i].optional);
      }
   }
   if (&type == &MethodFault::StaticType()) {
      Element(out, "xsd:attribute").Set("name", Soap::FaultBaseTypesAttribute).Set("type", "xsd:string");
   }
}

// Data objects and managed types alike: a base's fields come first on the wire, as an
// extension's do.
void WriteObjectType(XmlWriter& out, const Type& type)
{
   Element complex(out, "xsd:complexType");
   complex.Set("name", type.GetName());
   // A type without a base takes its members directly; any other is wrapped in complexContent and
   // an extension naming the base.
   if (type.GetBase() == nullptr) {
      WriteOwnMembers(out, type);
      return;
   }
   Element content(out, "xsd:complexContent");
   Element extension(out, "xsd:extension");
   extension.Set("base", "tns:" + type.GetBase()->GetName());
   WriteOwnMembers(out, type);
}

// "ArrayOf…", the form of an array value whose declared type is anyType.
void WriteArrayType(XmlWriter& out, const std::string& name, const Type& item)
{
   Element complex(out, "xsd:complexType");
   complex.Set("name", name);
   Element sequence(out, "xsd:sequence");
   WriteElement(out, Soap::ArrayItemName(item), item, true, true);
}

// An element whose content is a sequence that members writes.
template <typename Members>
void WriteWrapperElement(XmlWriter& out, const std::string& name, Members&& members)
{
   Element element(out, "xsd:element");
   element.Set("name", name);
   Element complex(out, "xsd:complexType");
   Element sequence(out, "xsd:sequence");
   members();
}

void WriteMethodElements(XmlWriter& out, const MethodInfo& method)
{
   WriteWrapperElement(out, method.name, [&] {
      // Every request wrapper starts with the target object's reference, followed by the
      // parameters in declaration order.
      Element(out, "xsd:element").Set("name", Soap::ThisElementName).Set("type", ReferenceType);
      for (const ParamInfo& param : method.params) {
         WriteMember(out, param.name, *param.type, param.optional);
      }
   });
   WriteWrapperElement(out, method.name + "Response", [&] {
      if (method.result != nullptr) {
         // An unset result has no element.
         WriteMember(out, Soap::ResultElementName, *method.result, true);
      }
   });
}

void WriteSchema(XmlWriter& out, const Api& api, const Version& version)
{
   Element schema(out, "xsd:schema");
   schema.Set("targetNamespace", version.GetXmlNamespace()).Set("elementFormDefault", "qualified");
   // The reference type is written once here, which is why CollectApi does not add the reference
   // primitive.
   WriteReferenceType(out);
   for (const Type* type : api.types) {
      if (type->GetKind() == TypeKind::Enum) {
         WriteEnumType(out, *type);
      } else {
         WriteObjectType(out, *type);
      }
   }
   // The maps iterate in name order, so the same registry always produces arrays, methods and
   // faults in the same order.
   for (const auto& [name, item] : api.arrays) {
      WriteArrayType(out, name, *item);
   }
   for (const auto& [name, method] : api.methods) {
      WriteMethodElements(out, *method);
   }
   for (const auto& [name, fault] : api.faults) {
      Element(out, "xsd:element").Set("name", name).Set("type", "tns:" + fault->GetName());
   }
}

void WriteMessage(XmlWriter& out, const std::string& name, const char* part, const std::string& element)
{
   Element message(out, "message");
   message.Set("name", name);
   Element(out, "part").Set("name", part).Set("element", "tns:" + element);
}

void WriteMessages(XmlWriter& out, const Api& api)
{
   for (const auto& [name, method] : api.methods) {
      // Each method gets a request and a response message, each with one part named "parameters"
      // that points at the wrapper element the schema declares.
      WriteMessage(out, name + "Request", "parameters", name);
      WriteMessage(out, name + "Response", "parameters", name + "Response");
   }
   for (const auto& [name, fault] : api.faults) {
      WriteMessage(out, name + "Message", "fault", name);
   }
}

// Every method may answer with every fault of the API: the registry does not say which.
void WritePortType(XmlWriter& out, const Api& api, const std::string& name)
{
   Element portType(out, "portType");
   portType.Set("name", name);
   for (const auto& [method, info] : api.methods) {
      Element operation(out, "operation");
      operation.Set("name", method);
      // "interface:" is bound on definitions to the version's WSDL namespace, where these messages
      // live.
      Element(out, "input").Set("message", "interface:" + method + "Request");
      Element(out, "output").Set("message", "interface:" + method + "Response");
      for (const auto& [fault, type] : api.faults) {
         Element(out, "fault").Set("name", fault).Set("message", "interface:" + fault + "Message");
      }
   }
}

void WriteLiteralBody(XmlWriter& out, const char* direction)
{
   Element message(out, direction);
   Element(out, "soap:body").Set("use", "literal");
}

void WriteBinding(XmlWriter& out, const Api& api, const ServiceDescription& service)
{
   Element binding(out, "binding");
   binding.Set("name", service.serviceName + "Binding").Set("type", "interface:" + service.serviceName + "PortType");
   // Document style with literal bodies matches the wrapper elements the schema declares for every
   // method.
   Element(out, "soap:binding").Set("style", "document").Set("transport", HttpTransport);
   for (const auto& [method, info] : api.methods) {
      Element operation(out, "operation");
      operation.Set("name", method);
      // The stub adapter sends the WSDL namespace as the action of every call.
      Element(out, "soap:operation").Set("soapAction", service.version->GetWsdlNamespace());
      WriteLiteralBody(out, "input");
      WriteLiteralBody(out, "output");
      for (const auto& [fault, type] : api.faults) {
         Element faultElement(out, "fault");
         faultElement.Set("name", fault);
         Element(out, "soap:fault").Set("name", fault).Set("use", "literal");
      }
   }
}

const Version& RequireVersion(const ServiceDescription& service)
{
   if (service.version == nullptr) {
      throw Basalt::InvalidArgumentException("A service description needs an API version");
   }
   return *service.version;
}

} // namespace

std::string GetInterfaceLocation(const Version& version)
{
   // Every version of a namespace shares one location, e.g. "cairn25.wsdl", and the service
   // document imports it from there.
   return version.GetNamespace() + ".wsdl";
}

std::string MakeServiceDocument(const ServiceDescription& service)
{
   const Version& version = RequireVersion(service);
   XmlWriter out;
   {
      Element definitions(out, "definitions");
      // The service document's target namespace comes from the service name, not the version,
      // while the import ties it to the version's WSDL namespace.
      definitions.Set("targetNamespace", "urn:" + service.serviceName)
         .Set("xmlns", WsdlNs)
         .Set("xmlns:interface", version.GetWsdlNamespace())
         .Set("xmlns:soap", SoapBindingNs);
      Element(out, "import").Set("location", GetInterfaceLocation(version)).Set("namespace", version.GetWsdlNamespace());
      Element serviceElement(out, "service");
      serviceElement.Set("name", service.serviceName);
      Element port(out, "port");
      port.Set("name", service.serviceName + "Port").Set("binding", "interface:" + service.serviceName + "Binding");
      Element(out, "soap:address").Set("location", service.address);
   }
   return out.Take();
}

std::string MakeInterfaceDocument(const ServiceDescription& service)
{
   const Version& version = RequireVersion(service);
   // CollectApi runs on each call, so the interface lists the types registered by that moment.
   const Api api = CollectApi(service.typeFamily);
   XmlWriter out;
   {
      Element definitions(out, "definitions");
      definitions.Set("targetNamespace", version.GetWsdlNamespace())
         .Set("xmlns", WsdlNs)
         .Set("xmlns:interface", version.GetWsdlNamespace())
         .Set("xmlns:tns", version.GetXmlNamespace())
         .Set("xmlns:soap", SoapBindingNs)
         .Set("xmlns:xsd", XsdNs);
      {
         Element types(out, "types");
         WriteSchema(out, api, version);
      }
      WriteMessages(out, api);
      WritePortType(out, api, service.serviceName + "PortType");
      WriteBinding(out, api, service);
   }
   return out.Take();
}

} // namespace Orrery::Wsdl
