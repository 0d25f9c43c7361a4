#include <orrery/soap.h>

#include "xmlWriter.h"

#include <orrery/dataArray.h>
#include <orrery/faults.h>

#include <boost/container/small_vector.hpp>
#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <sstream>

namespace Orrery::Soap {

namespace {

constexpr const char* EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* XsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* XsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* XsiType = "xsi:type";
constexpr const char* BaseTypesAttribute = "baseTypes";
constexpr const char* ResultElement = "returnval";
constexpr const char* ThisElement = "_this";
constexpr const char* EnvelopeElement = "soapenv:Envelope";
constexpr const char* BodyElement = "soapenv:Body";
constexpr const char* FaultElement = "soapenv:Fault";
// Values nest this deep at most: a hostile body must not exhaust the stack.
constexpr int MaxDepth = 64;
// "ArrayOfArrayOf…" at most this deep: every level registers a type for good.
constexpr int MaxArrayNesting = 3;

// Whitespace-only text is kept when it is an element's only content (a string of spaces), dropped
// between elements; line ends stay as sent so that strings travel byte for byte.
constexpr unsigned ParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;

[[noreturn]] void Malformed(const std::string& message)
{
   throw MalformedMessageException("Malformed SOAP message: " + message);
}

std::string_view LocalName(std::string_view name)
{
   const size_t colon = name.find(':');
   return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// ---- Type names on the wire ----

struct PrimitiveName {
   TypeKind kind;
   const char* xsdName; // xsi:type, after "xsd:"
   const char* itemName; // array items and "ArrayOf" names
};

constexpr std::array<PrimitiveName, 8> Primitives{{
   {TypeKind::Boolean, "boolean", "Boolean"},
   {TypeKind::Int, "int", "Int"},
   {TypeKind::Long, "long", "Long"},
   {TypeKind::Double, "double", "Double"},
   {TypeKind::String, "string", "String"},
   {TypeKind::DateTime, "dateTime", "DateTime"},
   {TypeKind::MoRef, nullptr, "MoRef"},
   {TypeKind::Any, "anyType", "AnyType"},
}};

const PrimitiveName* FindPrimitive(TypeKind kind)
{
   for (const auto& primitive : Primitives) {
      if (primitive.kind == kind) {
         return &primitive;
      }
   }
   return nullptr;
}

// The name of an array's items, and the rest of "ArrayOf" names.
std::string ItemName(const Type& element)
{
   if (element.GetKind() == TypeKind::Array) {
      return "ArrayOf" + ItemName(*element.GetElementType());
   }
   const PrimitiveName* primitive = FindPrimitive(element.GetKind());
   return primitive != nullptr ? primitive->itemName : element.GetName();
}

std::string WireTypeName(const Type& type)
{
   if (type.GetKind() == TypeKind::Array) {
      return ItemName(type);
   }
   const PrimitiveName* primitive = FindPrimitive(type.GetKind());
   if (primitive == nullptr) {
      return type.GetName();
   }
   return primitive->xsdName != nullptr ? std::string("xsd:") + primitive->xsdName : primitive->itemName;
}

// The element type named by an item name (see ItemName), or null.
const Type* FindItemType(std::string_view name, int nesting = 0)
{
   constexpr std::string_view arrayPrefix = "ArrayOf";
   if (name.substr(0, arrayPrefix.size()) == arrayPrefix) {
      const Type* element = nesting < MaxArrayNesting ? FindItemType(name.substr(arrayPrefix.size()), nesting + 1)
                                                       : nullptr;
      return element != nullptr ? &Type::ArrayOf(*element) : nullptr;
   }
   for (const auto& primitive : Primitives) {
      if (name == primitive.itemName) {
         return &Type::Primitive(primitive.kind);
      }
   }
   const Type* type = Type::Find(std::string(name));
   return type != nullptr && type->GetKind() != TypeKind::Array ? type : nullptr;
}

// The type an xsi:type value names, or null.
const Type* FindWireType(std::string_view name)
{
   const std::string_view local = LocalName(name);
   if (local.size() != name.size()) {
      for (const auto& primitive : Primitives) {
         if (primitive.xsdName != nullptr && local == primitive.xsdName) {
            return &Type::Primitive(primitive.kind);
         }
      }
   }
   return FindItemType(local);
}

bool IsReferenceKind(const Type& type)
{
   return type.GetKind() == TypeKind::MoRef || type.GetKind() == TypeKind::ManagedObject;
}

// Whether a value of type actual may stand where declared is expected.
bool Fits(const Type& actual, const Type& declared)
{
   if (declared.GetKind() == TypeKind::Any || actual.IsA(declared)) {
      return true;
   }
   if (IsReferenceKind(declared)) {
      return actual.GetKind() == TypeKind::MoRef;
   }
   return declared.GetKind() == TypeKind::Array && actual.GetKind() == TypeKind::Array &&
          Fits(*actual.GetElementType(), *declared.GetElementType());
}

// ---- Primitive texts ----

template <typename T>
const T& BoxedValue(const Any& value)
{
   auto* boxed = dynamic_cast<const Boxed<T>*>(&value);
   if (boxed == nullptr) {
      throw Basalt::TypeMismatchException("Value of type " + value.GetType().GetName() + " is not a boxed " +
                                          value.GetType().GetName());
   }
   return boxed->GetValue();
}

std::string DoubleText(double value)
{
   if (std::isnan(value)) {
      return "NaN";
   }
   if (std::isinf(value)) {
      return value > 0 ? "INF" : "-INF";
   }
   char text[32];
   auto [end, error] = std::to_chars(text, text + sizeof text, value);
   return std::string(text, end);
}

std::string_view Trimmed(std::string_view text)
{
   constexpr std::string_view space = " \t\r\n";
   const size_t begin = text.find_first_not_of(space);
   if (begin == std::string_view::npos) {
      return std::string_view();
   }
   return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

template <typename T>
T ParseInteger(std::string_view text, const char* typeName)
{
   text = Trimmed(text);
   if (!text.empty() && text[0] == '+') {
      text.remove_prefix(1);
   }
   T value{};
   auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      Malformed("'" + std::string(text) + "' is not " + typeName);
   }
   return value;
}

bool ParseBoolean(std::string_view text)
{
   text = Trimmed(text);
   if (text == "true" || text == "1") {
      return true;
   }
   if (text == "false" || text == "0") {
      return false;
   }
   Malformed("'" + std::string(text) + "' is not a boolean");
}

double ParseDouble(std::string_view text)
{
   text = Trimmed(text);
   if (text == "INF") {
      return HUGE_VAL;
   }
   if (text == "-INF") {
      return -HUGE_VAL;
   }
   if (text == "NaN") {
      return std::nan("");
   }
   double value = 0;
   auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
   if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      Malformed("'" + std::string(text) + "' is not a double");
   }
   return value;
}

bool IsText(const pugi::xml_node& node)
{
   return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The element's text; an element among the text is malformed. The usual single piece of text is
// viewed where the document holds it; pieces are joined in scratch.
std::string_view TextView(const pugi::xml_node& node, std::string& scratch)
{
   const pugi::xml_node first = node.first_child();
   if (first && !first.next_sibling() && IsText(first)) {
      return first.value();
   }
   scratch.clear();
   for (const pugi::xml_node& child : node.children()) {
      if (IsText(child)) {
         scratch += child.value();
      } else if (child.type() == pugi::node_element) {
         Malformed("element <" + std::string(child.name()) + "> inside the value <" + node.name() + ">");
      }
   }
   return scratch;
}

std::string TextOf(const pugi::xml_node& node)
{
   std::string scratch;
   const std::string_view text = TextView(node, scratch);
   return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

// ---- Writing ----

void WriteValue(XmlWriter& out, std::string_view name, const Any* value, const Type& declared);

// The element's attributes and content; the element is open.
void WriteContent(XmlWriter& out, std::string_view name, const Any& value, const Type& declared)
{
   const Type& actual = value.GetType();
   if (!Fits(actual, declared)) {
      throw Basalt::TypeMismatchException("Value of type " + actual.GetName() + " where " + declared.GetName() +
                                          " is expected (" + std::string(name) + ")");
   }
   if (&actual != &declared && !(IsReferenceKind(declared) && actual.GetKind() == TypeKind::MoRef)) {
      out.Attribute(XsiType, WireTypeName(actual));
   }
   switch (actual.GetKind()) {
   case TypeKind::Boolean:
      out.Text(BoxedValue<bool>(value) ? "true" : "false");
      break;
   case TypeKind::Int:
      out.Text(ValueText(BoxedValue<int32_t>(value)));
      break;
   case TypeKind::Long:
      out.Text(ValueText(BoxedValue<int64_t>(value)));
      break;
   case TypeKind::Double:
      out.Text(DoubleText(BoxedValue<double>(value)));
      break;
   case TypeKind::String:
      out.Text(BoxedValue<std::string>(value));
      break;
   case TypeKind::DateTime:
      out.Text(BoxedValue<Basalt::System::DateTime>(value).ToString());
      break;
   case TypeKind::Enum:
      out.Text(dynamic_cast<const EnumValue&>(value).GetName());
      break;
   case TypeKind::MoRef: {
      const auto& ref = dynamic_cast<const MoRef&>(value);
      out.Attribute("type", ref.GetMoType());
      out.Text(ref.GetId());
      break;
   }
   case TypeKind::DataObject: {
      const auto& object = dynamic_cast<const DataObject&>(value);
      const auto& fields = actual.GetFields();
      for (size_t i = 0; i < fields.size(); ++i) {
         WriteValue(out, fields[i].name, object.GetField(static_cast<int>(i)), *fields[i].type);
      }
      break;
   }
   case TypeKind::Array: {
      const auto& array = dynamic_cast<const DataArray&>(value);
      const std::string itemName = ItemName(array.GetElementType());
      for (size_t i = 0; i < array.GetLength(); ++i) {
         WriteValue(out, itemName, array.GetItem(i), array.GetElementType());
      }
      break;
   }
   case TypeKind::Any:
   case TypeKind::ManagedObject:
      throw Basalt::TypeMismatchException("A value cannot be of type " + actual.GetName());
   }
}

// Arrays declared as such become one element per item; an unset value, none.
void WriteValue(XmlWriter& out, std::string_view name, const Any* value, const Type& declared)
{
   if (value == nullptr) {
      return;
   }
   if (declared.GetKind() == TypeKind::Array) {
      const auto* array = dynamic_cast<const DataArray*>(value);
      if (array == nullptr || !Fits(array->GetType(), declared)) {
         throw Basalt::TypeMismatchException("Value of type " + value->GetType().GetName() + " where " +
                                             declared.GetName() + " is expected (" + std::string(name) + ")");
      }
      for (size_t i = 0; i < array->GetLength(); ++i) {
         WriteValue(out, name, array->GetItem(i), *declared.GetElementType());
      }
      return;
   }
   out.Open(name);
   WriteContent(out, name, *value, declared);
   out.Close(name);
}

// The envelope around what body writes into the SOAP body.
template <typename BodyWriter>
std::string Envelope(BodyWriter&& body)
{
   XmlWriter out;
   out.Open(EnvelopeElement);
   out.Attribute("xmlns:soapenv", EnvelopeNs);
   out.Attribute("xmlns:xsd", XsdNs);
   out.Attribute("xmlns:xsi", XsiNs);
   out.Open(BodyElement);
   body(out);
   out.Close(BodyElement);
   out.Close(EnvelopeElement);
   return out.Take();
}

void OpenNamespaced(XmlWriter& out, std::string_view name, std::string_view xmlNamespace)
{
   out.Open(name);
   out.Attribute("xmlns", xmlNamespace);
}

// ---- Reading ----

// The xsi:type attribute under whatever prefix the sender bound the schema-instance namespace to;
// the plain "type" of a reference does not count.
pugi::xml_attribute FindXsiType(const pugi::xml_node& node)
{
   for (const pugi::xml_attribute& attribute : node.attributes()) {
      const std::string_view name = attribute.name();
      if (LocalName(name).size() < name.size() && LocalName(name) == "type" && name.substr(0, 6) != "xmlns:") {
         return attribute;
      }
   }
   return pugi::xml_attribute();
}

class Reader {
public:
   // Lenient readers skip fields they do not know: used for a fault read as one of its bases.
   explicit Reader(bool lenient = false) : _lenient(lenient) {}

   // The value of one element (not an array spread over repeated elements).
   Basalt::Ref<Any> ReadElement(const pugi::xml_node& node, const Type& declared, int depth) const
   {
      if (depth > MaxDepth) {
         Malformed("values nested deeper than " + std::to_string(MaxDepth) + " levels");
      }
      const Type& actual = ActualType(node, declared);
      std::string scratch;
      switch (actual.GetKind()) {
      case TypeKind::Boolean:
         return Box(ParseBoolean(TextView(node, scratch)));
      case TypeKind::Int:
         return Box(ParseInteger<int32_t>(TextView(node, scratch), "an int"));
      case TypeKind::Long:
         return Box(ParseInteger<int64_t>(TextView(node, scratch), "a long"));
      case TypeKind::Double:
         return Box(ParseDouble(TextView(node, scratch)));
      case TypeKind::String:
         return Box(TextOf(node));
      case TypeKind::DateTime:
         return Box(ParseDateTime(TextView(node, scratch)));
      case TypeKind::Enum:
         return ReadEnum(node, actual);
      case TypeKind::MoRef:
      case TypeKind::ManagedObject:
         return ReadMoRef(node);
      case TypeKind::DataObject:
         return ReadDataObject(node, actual, depth);
      case TypeKind::Array:
         return ReadArrayElement(node, actual, depth);
      case TypeKind::Any:
         break;
      }
      Malformed("<" + std::string(node.name()) + "> has no xsi:type");
   }

   // Reads the children of parent into the slots of fields; used for data objects and for the
   // parameters of a call. Elements named alike make one array.
   void ReadFields(const pugi::xml_node& parent, const std::vector<FieldInfo>& fields, pugi::xml_node first,
                   std::span<Basalt::Ref<Any>> slots, int depth) const
   {
      auto expected = fields.begin(); // fields mostly arrive in their order
      for (pugi::xml_node child = first; child; child = child.next_sibling()) {
         if (child.type() != pugi::node_element) {
            if (IsText(child)) {
               Malformed("text inside <" + std::string(parent.name()) + ">");
            }
            continue;
         }
         const std::string_view name = LocalName(child.name());
         const auto named = [&](const FieldInfo& f) { return f.name == name; };
         const auto field = expected != fields.end() && named(*expected) ? expected
                                                                         : std::find_if(fields.begin(), fields.end(), named);
         if (field == fields.end()) {
            if (_lenient) {
               continue;
            }
            Malformed("<" + std::string(parent.name()) + "> has no member <" + std::string(name) + ">");
         }
         expected = field + 1;
         Basalt::Ref<Any>& slot = slots[static_cast<size_t>(field - fields.begin())];
         const Type& declared = *field->type;
         if (declared.GetKind() == TypeKind::Array) {
            if (!slot) {
               slot = new DataArray(*declared.GetElementType());
            }
            static_cast<DataArray*>(slot.Get())->Append(ReadElement(child, *declared.GetElementType(), depth + 1).Get());
         } else if (slot) {
            Malformed("<" + std::string(name) + "> given twice");
         } else {
            slot = ReadElement(child, declared, depth + 1);
         }
      }
      for (size_t i = 0; i < fields.size(); ++i) {
         if (!slots[i] && !fields[i].optional && fields[i].type->GetKind() == TypeKind::Array) {
            slots[i] = new DataArray(*fields[i].type->GetElementType());
         }
      }
   }

   // Sets the fields of object from node's children.
   void ReadInto(DataObject& object, const pugi::xml_node& node, int depth) const
   {
      const std::vector<FieldInfo>& fields = object.GetType().GetFields();
      boost::container::small_vector<Basalt::Ref<Any>, 16> slots(fields.size());
      ReadFields(node, fields, node.first_child(), {slots.data(), slots.size()}, depth);
      for (size_t i = 0; i < slots.size(); ++i) {
         // A peer that leaves out a required field breaks the type's promise to every reader.
         if (!slots[i] && !fields[i].optional) {
            Malformed(object.GetType().GetName() + " lacks its required field " + fields[i].name);
         }
         object.SetField(static_cast<int>(i), slots[i].Get());
      }
   }

private:
   static const Type& ActualType(const pugi::xml_node& node, const Type& declared)
   {
      const pugi::xml_attribute xsiType = FindXsiType(node);
      if (!xsiType) {
         return declared;
      }
      const Type* actual = FindWireType(xsiType.value());
      if (actual == nullptr) {
         Malformed("unknown type '" + std::string(xsiType.value()) + "'");
      }
      if (!Fits(*actual, declared)) {
         Malformed("type " + actual->GetName() + " where " + declared.GetName() + " is expected");
      }
      return *actual;
   }

   static Basalt::System::DateTime ParseDateTime(std::string_view text)
   {
      Basalt::System::DateTime time;
      if (!Basalt::System::DateTime::Parse(std::string(Trimmed(text)), time)) {
         Malformed("'" + std::string(text) + "' is not a dateTime");
      }
      return time;
   }

   static Basalt::Ref<Any> ReadEnum(const pugi::xml_node& node, const Type& type)
   {
      std::string scratch;
      const std::string_view text = Trimmed(TextView(node, scratch));
      const auto& values = type.GetEnumValues();
      const auto it = std::find(values.begin(), values.end(), text);
      if (it == values.end()) {
         Malformed("'" + std::string(text) + "' is not a value of " + type.GetName());
      }
      return Basalt::Ref<Any>(new EnumValue(type, static_cast<int>(it - values.begin())));
   }

   static Basalt::Ref<Any> ReadMoRef(const pugi::xml_node& node)
   {
      const pugi::xml_attribute type = node.attribute("type");
      if (!type || *type.value() == '\0') {
         Malformed("reference <" + std::string(node.name()) + "> has no type");
      }
      return Basalt::Ref<Any>(new MoRef(type.value(), TextOf(node)));
   }

   Basalt::Ref<Any> ReadDataObject(const pugi::xml_node& node, const Type& type, int depth) const
   {
      Basalt::Ref<DataObject> object = type.CreateInstance();
      if (!object) {
         Malformed("type " + type.GetName() + " cannot be made");
      }
      ReadInto(*object, node, depth);
      return object;
   }

   Basalt::Ref<Any> ReadArrayElement(const pugi::xml_node& node, const Type& type, int depth) const
   {
      Basalt::Ref<DataArray> array(new DataArray(*type.GetElementType()));
      for (const pugi::xml_node& child : node.children()) {
         if (child.type() == pugi::node_element) {
            array->Append(ReadElement(child, *type.GetElementType(), depth + 1).Get());
         } else if (IsText(child)) {
            Malformed("text inside the array <" + std::string(node.name()) + ">");
         }
      }
      return array;
   }

   const bool _lenient;
};

// The one element child of the envelope's body.
pugi::xml_node BodyContent(const pugi::xml_document& document)
{
   const pugi::xml_node envelope = document.document_element();
   if (LocalName(envelope.name()) != "Envelope") {
      Malformed("no SOAP envelope");
   }
   pugi::xml_node body;
   for (const pugi::xml_node& child : envelope.children()) {
      if (child.type() == pugi::node_element && LocalName(child.name()) == "Body") {
         body = child;
      }
   }
   if (!body) {
      Malformed("no SOAP body");
   }
   pugi::xml_node content;
   for (const pugi::xml_node& child : body.children()) {
      if (child.type() != pugi::node_element) {
         continue;
      }
      if (content) {
         Malformed("more than one element in the SOAP body");
      }
      content = child;
   }
   if (!content) {
      Malformed("empty SOAP body");
   }
   return content;
}

void CheckParsed(const pugi::xml_parse_result& parsed)
{
   if (!parsed) {
      Malformed(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
   }
}

void Load(pugi::xml_document& document, std::string_view body)
{
   CheckParsed(document.load_buffer(body.data(), body.size(), ParseOptions, pugi::encoding_utf8));
}

// Parses body where it lies instead of in a copy; the document points into body.
void LoadInPlace(pugi::xml_document& document, std::string& body)
{
   CheckParsed(document.load_buffer_inplace(body.data(), body.size(), ParseOptions, pugi::encoding_utf8));
}

pugi::xml_node FirstElement(pugi::xml_node node)
{
   while (node && node.type() != pugi::node_element) {
      node = node.next_sibling();
   }
   return node;
}

// The fault's type from its xsi:type, else the nearest base listed that this process knows.
const Type* FaultType(const pugi::xml_node& detail, bool& lenient)
{
   lenient = false;
   const Type* type = FindItemType(LocalName(FindXsiType(detail).value()));
   if (type != nullptr && type->IsA(MethodFault::StaticType())) {
      return type;
   }
   lenient = true;
   std::istringstream bases(detail.attribute(BaseTypesAttribute).value());
   std::string name;
   while (bases >> name) {
      type = Type::Find(name);
      if (type != nullptr && type->IsA(MethodFault::StaticType())) {
         return type;
      }
   }
   return nullptr;
}

// The fault that a soapenv:Fault element carries.
Basalt::Ref<MethodFault> ReadFault(const pugi::xml_node& fault)
{
   const pugi::xml_node detail = FirstElement(fault.child("detail").first_child());
   Basalt::Ref<DataObject> object;
   bool lenient = false;
   if (const Type* type = detail ? FaultType(detail, lenient) : nullptr) {
      object = type->CreateInstance();
      if (object) {
         Reader(lenient).ReadInto(*object, detail, 0);
      }
   }
   Basalt::Ref<MethodFault> methodFault(dynamic_cast<MethodFault*>(object.Get()));
   if (!methodFault) {
      // A fault with no detail this process can read: what the server said, as a runtime fault.
      methodFault = new Fault::RuntimeFault;
      methodFault->SetFaultMessage(TextOf(fault.child("faultstring")));
   }
   return methodFault;
}

// The result or fault of a response document.
Basalt::Ref<Any> ReadResponse(const pugi::xml_document& document, const MethodInfo& method)
{
   const pugi::xml_node content = BodyContent(document);
   if (LocalName(content.name()) == "Fault") {
      ReadFault(content)->Throw();
   }
   if (LocalName(content.name()) != method.name + "Response") {
      Malformed("<" + std::string(content.name()) + "> answers a call of " + method.name);
   }
   if (method.result == nullptr) {
      return Basalt::Ref<Any>();
   }
   std::vector<Basalt::Ref<Any>> slots(1);
   Reader().ReadFields(content, {{ResultElement, method.result, false}}, content.first_child(), slots, 0);
   return slots[0];
}

} // namespace

const MethodInfo& ResolveByType(const MoRef& object, const std::string& methodName)
{
   const Type* type = Type::Find(object.GetMoType());
   const MethodInfo* method = type != nullptr ? FindMethod(*type, methodName) : nullptr;
   if (method == nullptr) {
      Basalt::Ref<Fault::MethodNotFound> fault(new Fault::MethodNotFound);
      fault->SetMethod(methodName);
      fault->SetFaultMessage("No method " + methodName + " on " + object.GetMoType());
      fault->Throw();
   }
   return *method;
}

std::string SerializeRequest(const std::string& xmlNamespace, const MoRef& object, const MethodInfo& method,
                             const Arguments& args)
{
   if (args.size() > method.params.size()) {
      throw Basalt::InvalidArgumentException("Too many arguments for " + method.name);
   }
   return Envelope([&](XmlWriter& out) {
      OpenNamespaced(out, method.name, xmlNamespace);
      out.Open(ThisElement);
      out.Attribute("type", object.GetMoType());
      out.Text(object.GetId());
      out.Close(ThisElement);
      for (size_t i = 0; i < args.size(); ++i) {
         const ParamInfo& param = method.params[i];
         WriteValue(out, param.name, args[i].Get(), *param.type);
      }
      out.Close(method.name);
   });
}

std::string SerializeResponse(const std::string& xmlNamespace, const MethodInfo& method, const Any* result)
{
   return Envelope([&](XmlWriter& out) {
      const std::string element = method.name + "Response";
      OpenNamespaced(out, element, xmlNamespace);
      if (method.result != nullptr) {
         WriteValue(out, ResultElement, result, *method.result);
      }
      out.Close(element);
   });
}

std::string SerializeFault(const std::string& xmlNamespace, const MethodFault& fault)
{
   const Type& type = fault.GetType();
   const std::string& name = type.GetName();
   std::string elementName = name.substr(name.rfind('.') + 1);
   if (elementName.size() < 5 || elementName.compare(elementName.size() - 5, 5, "Fault") != 0) {
      elementName += "Fault";
   }
   std::string bases;
   for (const Type* base = type.GetBase(); base != nullptr; base = base->GetBase()) {
      bases += (bases.empty() ? "" : " ") + base->GetName();
   }
   const bool clientFault = type.IsA(Fault::InvalidRequest::StaticType());
   const std::string message = fault.GetFaultMessage();
   return Envelope([&](XmlWriter& out) {
      out.Open(FaultElement);
      out.Open("faultcode");
      out.Text(clientFault ? "soapenv:Client" : "soapenv:Server");
      out.Close("faultcode");
      out.Open("faultstring");
      out.Text(message.empty() ? name : message);
      out.Close("faultstring");
      out.Open("detail");
      OpenNamespaced(out, elementName, xmlNamespace);
      out.Attribute(XsiType, name);
      out.Attribute(BaseTypesAttribute, bases);
      WriteContent(out, elementName, fault, type);
      out.Close(elementName);
      out.Close("detail");
      out.Close(FaultElement);
   });
}

Request ParseRequest(std::string_view body, const MethodResolver& resolve)
{
   pugi::xml_document document;
   Load(document, body);
   const pugi::xml_node call = BodyContent(document);
   const pugi::xml_node self = FirstElement(call.first_child());
   if (!self || LocalName(self.name()) != ThisElement) {
      Malformed("the call <" + std::string(call.name()) + "> does not begin with <_this>");
   }
   Request request;
   request.xmlNamespace = call.attribute("xmlns").value();
   request.object = static_cast<MoRef*>(Reader().ReadElement(self, MoRef::StaticType(), 0).Get());
   request.method = &resolve(*request.object, std::string(LocalName(call.name())));
   std::vector<FieldInfo> params;
   for (const ParamInfo& param : request.method->params) {
      params.push_back({param.name, param.type, param.optional});
   }
   request.args.resize(params.size());
   Reader().ReadFields(call, params, self.next_sibling(), request.args, 0);
   for (size_t i = 0; i < params.size(); ++i) {
      if (!request.args[i] && !params[i].optional) {
         Malformed("the call " + request.method->name + " lacks its parameter " + params[i].name);
      }
   }
   return request;
}

Basalt::Ref<Any> ParseResponse(std::string_view body, const MethodInfo& method)
{
   pugi::xml_document document;
   Load(document, body);
   return ReadResponse(document, method);
}

Basalt::Ref<Any> ParseResponse(std::string&& body, const MethodInfo& method)
{
   std::string text = std::move(body);
   pugi::xml_document document;
   LoadInPlace(document, text);
   return ReadResponse(document, method);
}

} // namespace Orrery::Soap
