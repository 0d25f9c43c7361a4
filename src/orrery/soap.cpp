#include <orrery/soap.h>

#include "xmlReader.h"
#include "xmlWriter.h"

#include <orrery/dataArray.h>
#include <orrery/faults.h>
#include <orrery/lazyArray.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>

namespace Orrery::Soap {

namespace {

constexpr const char* EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* XsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* XsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* XsiType = "xsi:type";
constexpr const char* EnvelopeElement = "soapenv:Envelope";
constexpr const char* BodyElement = "soapenv:Body";
constexpr const char* FaultElement = "soapenv:Fault";
// Values nest this deep at most: a hostile body must not exhaust the stack.
constexpr int MaxDepth = 64;
// "ArrayOfArrayOf…" at most this deep: every level registers a type for good.
constexpr int MaxArrayNesting = 3;
// Every request may make values of this many bytes, however small its body: a call with a few
// values always passes, and so does one with ten thousand object specs.
constexpr size_t MinRequestValueBudget = size_t{16} << 20;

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
   const char* wireName; // the whole xsi:type
};

constexpr std::array<PrimitiveName, 8> Primitives{{
   {TypeKind::Boolean, "boolean", "Boolean", "xsd:boolean"},
   {TypeKind::Int, "int", "Int", "xsd:int"},
   {TypeKind::Long, "long", "Long", "xsd:long"},
   {TypeKind::Double, "double", "Double", "xsd:double"},
   {TypeKind::String, "string", "String", "xsd:string"},
   {TypeKind::DateTime, "dateTime", "DateTime", "xsd:dateTime"},
   {TypeKind::MoRef, nullptr, "MoRef", "MoRef"},
   {TypeKind::Any, "anyType", "AnyType", "xsd:anyType"},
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

// The xsi:type of a value of type (see WireTypeName); only an array's is made, in scratch: every
// value of an anyType property carries one.
std::string_view WireTypeView(const Type& type, std::string& scratch)
{
   if (type.GetKind() == TypeKind::Array) {
      scratch = ArrayItemName(type);
      return scratch;
   }
   const PrimitiveName* primitive = FindPrimitive(type.GetKind());
   return primitive != nullptr ? std::string_view(primitive->wireName) : std::string_view(type.GetName());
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

// ---- Writing ----

// Hands each item of array, a value of an array type, to take; a lazy array makes them now.
template <typename Take>
void ForEachItem(const Any& array, Take&& take)
{
   if (const auto* items = dynamic_cast<const DataArray*>(&array)) {
      for (size_t i = 0; i < items->GetLength(); ++i) {
         take(items->GetItem(i));
      }
   } else if (const auto* lazy = dynamic_cast<const LazyArray*>(&array)) {
      lazy->ForEach([&](const Any* item) { take(item); });
   } else {
      throw Basalt::TypeMismatchException("A value of type " + array.GetType().GetName() + " that is no array");
   }
}

void WriteValue(XmlWriter& out, std::string_view name, const Any* value, const Type& declared);

template <typename T>
void WriteInteger(XmlWriter& out, T value)
{
   char text[24];
   const auto written = std::to_chars(text, text + sizeof text, value);
   out.Text(std::string_view(text, static_cast<size_t>(written.ptr - text)));
}

// The element's attributes and content; the element is open.
void WriteContent(XmlWriter& out, std::string_view name, const Any& value, const Type& declared)
{
   const Type& actual = value.GetType();
   if (!Fits(actual, declared)) {
      throw Basalt::TypeMismatchException("Value of type " + actual.GetName() + " where " + declared.GetName() +
                                          " is expected (" + std::string(name) + ")");
   }
   if (&actual != &declared && !(IsReferenceKind(declared) && actual.GetKind() == TypeKind::MoRef)) {
      std::string scratch;
      out.Attribute(XsiType, WireTypeView(actual, scratch));
   }
   switch (actual.GetKind()) {
   case TypeKind::Boolean:
      out.Text(BoxedValue<bool>(value) ? "true" : "false");
      break;
   case TypeKind::Int:
      WriteInteger(out, BoxedValue<int32_t>(value));
      break;
   case TypeKind::Long:
      WriteInteger(out, BoxedValue<int64_t>(value));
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
      const Type& element = *actual.GetElementType();
      const std::string itemName = ArrayItemName(element);
      ForEachItem(value, [&](const Any* item) { WriteValue(out, itemName, item, element); });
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
      const Type& actual = value->GetType();
      if (actual.GetKind() != TypeKind::Array || !Fits(actual, declared)) {
         throw Basalt::TypeMismatchException("Value of type " + actual.GetName() + " where " + declared.GetName() +
                                             " is expected (" + std::string(name) + ")");
      }
      const Type& element = *declared.GetElementType();
      ForEachItem(*value, [&](const Any* item) { WriteValue(out, name, item, element); });
      return;
   }
   out.Open(name);
   WriteContent(out, name, *value, declared);
   out.Close(name);
}

// The envelope around what body writes into the SOAP body.
template <typename BodyWriter>
void WriteEnvelope(XmlWriter& out, BodyWriter&& body)
{
   out.Open(EnvelopeElement);
   out.Attribute("xmlns:soapenv", EnvelopeNs);
   out.Attribute("xmlns:xsd", XsdNs);
   out.Attribute("xmlns:xsi", XsiNs);
   out.Open(BodyElement);
   body(out);
   out.Close(BodyElement);
   out.Close(EnvelopeElement);
}

template <typename BodyWriter>
std::string Envelope(BodyWriter&& body)
{
   XmlWriter out;
   WriteEnvelope(out, body);
   return out.Take();
}

// Opens the fault element and writes its code and text; the caller adds a detail and closes it.
void OpenFault(XmlWriter& out, std::string_view code, std::string_view message)
{
   out.Open(FaultElement);
   out.Open("faultcode");
   out.Text(code);
   out.Close("faultcode");
   out.Open("faultstring");
   out.Text(message);
   out.Close("faultstring");
}

void OpenNamespaced(XmlWriter& out, std::string_view name, std::string_view xmlNamespace)
{
   out.Open(name);
   out.Attribute("xmlns", xmlNamespace);
}

// ---- Reading ----

using Event = XmlReader::Event;

// The xsi:type attribute under whatever prefix the sender bound the schema-instance namespace to;
// the plain "type" of a reference does not count. Empty when there is none.
std::string_view FindXsiType(const XmlReader& xml)
{
   constexpr std::string_view local = ":type";
   for (const XmlReader::Attribute& attribute : xml.Attributes()) {
      const std::string_view name = attribute.name;
      if (name.ends_with(local) && name.find(':') == name.size() - local.size() && !name.starts_with("xmlns:")) {
         return attribute.value;
      }
   }
   return std::string_view();
}

// Reads the rest of the element just started, whatever it holds.
void SkipElement(XmlReader& xml)
{
   for (int open = 1; open > 0;) {
      const Event event = xml.Next();
      open += event == Event::StartElement ? 1 : event == Event::EndElement ? -1 : 0;
   }
}

// The text of the element just started, up to its end; an element among the text is malformed.
// The usual single piece is viewed where the reader holds it when it lies in the body; pieces and
// decoded text are joined in scratch.
std::string_view ReadText(XmlReader& xml, std::string& scratch)
{
   const std::string_view name = xml.Name();
   scratch.clear();
   std::string_view only; // the one piece so far, where it lies in the body
   int pieces = 0;
   for (;;) {
      switch (xml.Next()) {
      case Event::Text:
         if (pieces++ == 0 && xml.TextLiesInInput()) {
            only = xml.Text();
            continue;
         }
         if (only.data() != nullptr) {
            scratch.assign(only);
            only = std::string_view();
         }
         scratch += xml.Text();
         continue;
      case Event::StartElement:
         Malformed("element <" + std::string(xml.Name()) + "> inside the value <" + std::string(name) + ">");
      case Event::EndElement:
      case Event::End:
         return only.data() != nullptr ? only : std::string_view(scratch);
      }
   }
}

std::string TextOf(XmlReader& xml)
{
   std::string scratch;
   const std::string_view text = ReadText(xml, scratch);
   return text.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

// What one heap block asked for with size bytes takes from the allocator: a header, rounded up to
// the allocator's alignment, never below its smallest block.
constexpr size_t HeapBytes(size_t size)
{
   constexpr size_t header = sizeof(size_t);
   constexpr size_t alignment = 16;
   constexpr size_t smallest = 32;
   return std::max(smallest, (size + header + alignment - 1) / alignment * alignment);
}

// The heap a value holds beyond its own object: none for one of fixed size.
template <typename T>
size_t HeapBytesOf(const T&)
{
   return 0;
}

// A string's text of capacity bytes, unless it fits inside the string itself.
size_t HeapBytesOfText(size_t capacity)
{
   static const size_t inlineCapacity = std::string().capacity();
   return capacity > inlineCapacity ? HeapBytes(capacity + 1) : 0;
}

size_t HeapBytesOf(const std::string& text)
{
   return HeapBytesOfText(text.capacity());
}

// The heap that the values read so far take, against the budget of their message: a body's size
// alone bounds nothing, as one element of a few bytes may become a value of a hundred. Values are
// charged as they are made, so a message that would exceed its budget is refused before it does.
class ValueBudget {
public:
   explicit ValueBudget(size_t bytes) : _budget(bytes) {}
   static ValueBudget Unbounded() { return ValueBudget(std::numeric_limits<size_t>::max()); }

   void Spend(size_t bytes)
   {
      if (bytes > _budget - _spent) {
         throw ValueBudgetExceededException("The request makes more values than its size allows: they would take over " +
                                            std::to_string(_budget) + " bytes");
      }
      _spent += bytes;
   }

private:
   const size_t _budget;
   size_t _spent = 0;
};

// The values of one message that cannot change once made (strings, flags, enumeration values) and
// recur: a retrieval names the same few properties and states in each of its thousands of objects,
// and one value each serves them all. Long texts are seldom repeated and are not looked for.
class SharedValues {
public:
   // The boxed text, shared with an earlier one of the same text when that is still at hand.
   Basalt::Ref<Any> String(std::string_view text)
   {
      if (text.size() > LongestShared) {
         return Box(std::string(text));
      }
      Basalt::Ref<Boxed<std::string>>& slot = _strings[Hash(text) % _strings.size()];
      if (!slot || slot->GetValue() != text) {
         slot = new Boxed<std::string>(std::string(text));
      }
      return Basalt::Ref<Any>(slot.Get());
   }

   Basalt::Ref<Any> Boolean(bool value)
   {
      Basalt::Ref<Any>& slot = _booleans[value ? 1 : 0];
      if (!slot) {
         slot = Box(value);
      }
      return slot;
   }

   Basalt::Ref<Any> Enum(const Type& type, int index)
   {
      for (const auto& [entryType, entryIndex, value] : _enums) {
         if (entryType == &type && entryIndex == index) {
            return value;
         }
      }
      Basalt::Ref<Any> value(new EnumValue(type, index));
      if (_enums.size() < MaxEnums) {
         _enums.push_back({&type, index, value});
      }
      return value;
   }

   // The type an xsi:type value names (see FindWireType), or null.
   const Type* WireType(std::string_view name)
   {
      for (const auto& [entryName, type] : _wireTypes) {
         if (entryName == name) {
            return type;
         }
      }
      const Type* type = FindWireType(name);
      if (type != nullptr && _wireTypes.size() < MaxWireTypes) {
         _wireTypes.push_back({std::string(name), type});
      }
      return type;
   }

private:
   // Short texts only, and a collision costs a value made anew, never a wrong one: the length and
   // the bytes at both ends, mixed, tell property names and the like apart well enough.
   static size_t Hash(std::string_view text)
   {
      if (text.empty()) {
         return 0;
      }
      uint64_t head = 0;
      uint64_t tail = 0;
      const size_t part = std::min(text.size(), sizeof head);
      std::memcpy(&head, text.data(), part);
      std::memcpy(&tail, text.data() + text.size() - part, part);
      const uint64_t mixed = (head * 0x9E3779B97F4A7C15 ^ tail) * 0xC2B2AE3D27D4EB4F ^ text.size();
      return static_cast<size_t>(mixed >> 32);
   }

   static constexpr size_t LongestShared = 48;
   static constexpr size_t MaxEnums = 64;
   static constexpr size_t MaxWireTypes = 32;
   struct SharedEnum {
      const Type* type;
      int index;
      Basalt::Ref<Any> value;
   };

   // A text takes the slot its hash names, from whatever text held it before.
   std::array<Basalt::Ref<Boxed<std::string>>, 256> _strings;
   std::array<Basalt::Ref<Any>, 2> _booleans;
   std::vector<SharedEnum> _enums;
   std::vector<std::pair<std::string, const Type*>> _wireTypes;
};

// Builds typed values from the reader's pieces as they come. Every read begins right after the
// start of its element and ends after its end.
class Reader {
public:
   // Lenient readers skip fields they do not know: used for a fault read as one of its bases.
   Reader(XmlReader& xml, ValueBudget& budget, bool lenient = false) : _xml(xml), _budget(budget), _lenient(lenient) {}

   // The value of one element (not an array spread over repeated elements).
   Basalt::Ref<Any> ReadElement(const Type& declared, int depth)
   {
      if (depth > MaxDepth) {
         Malformed("values nested deeper than " + std::to_string(MaxDepth) + " levels");
      }
      const Type& actual = ActualType(declared);
      std::string scratch;
      switch (actual.GetKind()) {
      case TypeKind::Boolean:
         _budget.Spend(HeapBytes(sizeof(Boxed<bool>)));
         return _shared.Boolean(ParseBoolean(ReadText(_xml, scratch)));
      case TypeKind::Int:
         return MakeBoxed(ParseInteger<int32_t>(ReadText(_xml, scratch), "an int"));
      case TypeKind::Long:
         return MakeBoxed(ParseInteger<int64_t>(ReadText(_xml, scratch), "a long"));
      case TypeKind::Double:
         return MakeBoxed(ParseDouble(ReadText(_xml, scratch)));
      case TypeKind::String: {
         const std::string_view text = ReadText(_xml, scratch);
         _budget.Spend(HeapBytes(sizeof(Boxed<std::string>)) + HeapBytesOfText(text.size()));
         return _shared.String(text);
      }
      case TypeKind::DateTime:
         return MakeBoxed(ParseDateTime(ReadText(_xml, scratch)));
      case TypeKind::Enum:
         return ReadEnum(actual);
      case TypeKind::MoRef:
      case TypeKind::ManagedObject:
         return ReadMoRef();
      case TypeKind::DataObject:
         return ReadDataObject(actual, depth);
      case TypeKind::Array:
         return ReadArrayElement(actual, depth);
      case TypeKind::Any:
         break;
      }
      Malformed("<" + std::string(_xml.Name()) + "> has no xsi:type");
   }

   // Reads the child elements of the element just started (parent) into the slots of fields, up
   // to its end; used for data objects and for the parameters of a call. Elements named alike
   // make one array.
   void ReadFields(std::string_view parent, const std::vector<FieldInfo>& fields, std::span<Basalt::Ref<Any>> slots,
                   int depth)
   {
      auto expected = fields.begin(); // fields mostly arrive in their order
      for (Event event = _xml.Next(); event != Event::EndElement; event = _xml.Next()) {
         if (event == Event::Text) {
            if (!IsBlank(_xml.Text())) {
               Malformed("text inside <" + std::string(parent) + ">");
            }
            continue;
         }
         const std::string_view name = LocalName(_xml.Name());
         const auto named = [&](const FieldInfo& f) { return f.name == name; };
         const auto field = expected != fields.end() && named(*expected) ? expected
                                                                         : std::find_if(fields.begin(), fields.end(), named);
         if (field == fields.end()) {
            if (!_lenient) {
               Malformed("<" + std::string(parent) + "> has no member <" + std::string(name) + ">");
            }
            SkipElement(_xml);
            continue;
         }
         expected = field + 1;
         Basalt::Ref<Any>& slot = slots[static_cast<size_t>(field - fields.begin())];
         const Type& declared = *field->type;
         if (declared.GetKind() == TypeKind::Array) {
            if (!slot) {
               slot = NewArray(*declared.GetElementType());
            }
            Append(static_cast<DataArray&>(*slot), ReadElement(*declared.GetElementType(), depth + 1));
         } else if (slot) {
            Malformed("<" + std::string(name) + "> given twice");
         } else {
            slot = ReadElement(declared, depth + 1);
         }
         _xml.DiscardRead();
      }
      for (size_t i = 0; i < fields.size(); ++i) {
         if (!slots[i] && !fields[i].optional && fields[i].type->GetKind() == TypeKind::Array) {
            slots[i] = NewArray(*fields[i].type->GetElementType());
         }
      }
   }

   // Sets the fields of object from the children of the element just started.
   void ReadInto(DataObject& object, int depth)
   {
      const std::vector<FieldInfo>& fields = object.GetType().GetFields();
      boost::container::small_vector<Basalt::Ref<Any>, 16> slots(fields.size());
      ReadFields(_xml.Name(), fields, {slots.data(), slots.size()}, depth);
      for (size_t i = 0; i < slots.size(); ++i) {
         // A peer that leaves out a required field breaks the type's promise to every reader.
         if (!slots[i] && !fields[i].optional) {
            Malformed(object.GetType().GetName() + " lacks its required field " + fields[i].name);
         }
         object.SetField(static_cast<int>(i), slots[i].Get());
      }
   }

private:
   static bool IsBlank(std::string_view text) { return Trimmed(text).empty(); }

   template <typename T>
   Basalt::Ref<Any> MakeBoxed(T value)
   {
      _budget.Spend(HeapBytes(sizeof(Orrery::Boxed<T>)) + HeapBytesOf(value));
      return Box(std::move(value));
   }

   Basalt::Ref<DataArray> NewArray(const Type& elementType)
   {
      _budget.Spend(HeapBytes(sizeof(DataArray)));
      return Basalt::Ref<DataArray>(new DataArray(elementType));
   }

   // An array's items grow by doubling: each new block is charged whole, as the one it replaces is
   // freed only after the copy, and the allocator need not hand it back.
   void Append(DataArray& array, const Basalt::Ref<Any>& item)
   {
      const size_t length = array.GetLength();
      if ((length & (length - 1)) == 0) {
         _budget.Spend(HeapBytes(std::max<size_t>(1, 2 * length) * sizeof(Basalt::Ref<Any>)));
      }
      array.Append(item.Get());
   }

   const Type& ActualType(const Type& declared)
   {
      const std::string_view xsiType = FindXsiType(_xml);
      if (xsiType.empty()) {
         return declared;
      }
      const Type* actual = _shared.WireType(xsiType);
      if (actual == nullptr) {
         Malformed("unknown type '" + std::string(xsiType) + "'");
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

   Basalt::Ref<Any> ReadEnum(const Type& type)
   {
      std::string scratch;
      const std::string_view text = Trimmed(ReadText(_xml, scratch));
      const auto& values = type.GetEnumValues();
      const auto it = std::find(values.begin(), values.end(), text);
      if (it == values.end()) {
         Malformed("'" + std::string(text) + "' is not a value of " + type.GetName());
      }
      _budget.Spend(HeapBytes(sizeof(EnumValue)));
      return _shared.Enum(type, static_cast<int>(it - values.begin()));
   }

   Basalt::Ref<Any> ReadMoRef()
   {
      const std::string_view type = _xml.AttributeValue("type");
      if (type.empty()) {
         Malformed("reference <" + std::string(_xml.Name()) + "> has no type");
      }
      std::string moType(type);
      std::string id = TextOf(_xml);
      _budget.Spend(HeapBytes(sizeof(MoRef)) + HeapBytesOf(moType) + HeapBytesOf(id));
      return Basalt::Ref<Any>(new MoRef(std::move(moType), std::move(id)));
   }

   Basalt::Ref<Any> ReadDataObject(const Type& type, int depth)
   {
      _budget.Spend(HeapBytes(sizeof(DataObject)) + HeapBytes(type.GetFields().size() * sizeof(Basalt::Ref<Any>)));
      Basalt::Ref<DataObject> object = type.CreateInstance();
      if (!object) {
         Malformed("type " + type.GetName() + " cannot be made");
      }
      ReadInto(*object, depth);
      return object;
   }

   Basalt::Ref<Any> ReadArrayElement(const Type& type, int depth)
   {
      const std::string_view name = _xml.Name();
      Basalt::Ref<DataArray> array = NewArray(*type.GetElementType());
      for (Event event = _xml.Next(); event != Event::EndElement; event = _xml.Next()) {
         if (event == Event::StartElement) {
            Append(*array, ReadElement(*type.GetElementType(), depth + 1));
            _xml.DiscardRead();
         } else if (!IsBlank(_xml.Text())) {
            Malformed("text inside the array <" + std::string(name) + ">");
         }
      }
      return array;
   }

   XmlReader& _xml;
   ValueBudget& _budget;
   const bool _lenient;
   SharedValues _shared;
};

// Reads up to the start of the one element in the SOAP body.
void OpenBodyContent(XmlReader& xml)
{
   if (xml.Next() != Event::StartElement) {
      Malformed("No document element");
   }
   if (LocalName(xml.Name()) != "Envelope") {
      Malformed("no SOAP envelope");
   }
   // The envelope is the document element: its prefix can only be bound on itself.
   const std::string_view envelope = xml.Name();
   const size_t colon = envelope.find(':');
   const std::string binding = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(envelope.substr(0, colon));
   if (const std::string_view envelopeNs = xml.AttributeValue(binding); envelopeNs != EnvelopeNs) {
      throw VersionMismatchException("SOAP envelope of namespace '" + std::string(envelopeNs) +
                                     "': only SOAP 1.1 is spoken");
   }
   for (;;) {
      const Event event = xml.Next();
      if (event == Event::EndElement) {
         Malformed("no SOAP body");
      }
      if (event == Event::StartElement) {
         if (LocalName(xml.Name()) == "Body") {
            break;
         }
         SkipElement(xml);
      }
   }
   for (;;) {
      const Event event = xml.Next();
      if (event == Event::EndElement) {
         Malformed("empty SOAP body");
      }
      if (event == Event::StartElement) {
         return;
      }
   }
}

// Reads the rest of the document once the body's element has ended: the body holds no other element.
void CloseBody(XmlReader& xml)
{
   for (Event event = xml.Next(); event != Event::EndElement; event = xml.Next()) {
      if (event == Event::StartElement) {
         Malformed("more than one element in the SOAP body");
      }
   }
   for (Event event = xml.Next(); event != Event::End; event = xml.Next()) {
      if (event == Event::StartElement) {
         SkipElement(xml);
      }
   }
}

// The fault's type from the xsi:type of the detail's element just started, else the nearest base
// listed that this process knows.
const Type* FaultType(const XmlReader& xml, bool& lenient)
{
   lenient = false;
   const Type* type = FindItemType(LocalName(FindXsiType(xml)));
   if (type != nullptr && type->IsA(MethodFault::StaticType())) {
      return type;
   }
   lenient = true;
   std::istringstream bases{std::string(xml.AttributeValue(FaultBaseTypesAttribute))};
   std::string name;
   while (bases >> name) {
      type = Type::Find(name);
      if (type != nullptr && type->IsA(MethodFault::StaticType())) {
         return type;
      }
   }
   return nullptr;
}

// The fault in the detail element just started: its first element, when this process knows a type for it.
Basalt::Ref<DataObject> ReadFaultDetail(XmlReader& xml)
{
   Basalt::Ref<DataObject> object;
   bool first = true;
   for (Event event = xml.Next(); event != Event::EndElement; event = xml.Next()) {
      if (event != Event::StartElement) {
         continue;
      }
      bool lenient = false;
      const Type* type = first ? FaultType(xml, lenient) : nullptr;
      first = false;
      if (type != nullptr && (object = type->CreateInstance())) {
         ValueBudget unbounded = ValueBudget::Unbounded();
         Reader(xml, unbounded, lenient).ReadInto(*object, 0);
      } else {
         SkipElement(xml);
      }
   }
   return object;
}

// The fault that the soapenv:Fault element just started carries.
Basalt::Ref<MethodFault> ReadFault(XmlReader& xml)
{
   Basalt::Ref<DataObject> object;
   bool detailRead = false;
   std::string message;
   for (Event event = xml.Next(); event != Event::EndElement; event = xml.Next()) {
      if (event != Event::StartElement) {
         continue;
      }
      if (xml.Name() == "faultstring") {
         message = TextOf(xml);
      } else if (xml.Name() == "detail" && !detailRead) {
         object = ReadFaultDetail(xml);
         detailRead = true;
      } else {
         SkipElement(xml);
      }
   }
   Basalt::Ref<MethodFault> methodFault(dynamic_cast<MethodFault*>(object.Get()));
   if (!methodFault) {
      // A fault with no detail this process can read: what the server said, as a runtime fault.
      methodFault = new Fault::RuntimeFault;
      methodFault->SetFaultMessage(message);
   }
   return methodFault;
}

} // namespace

std::string ArrayItemName(const Type& element)
{
   if (element.GetKind() == TypeKind::Array) {
      return "ArrayOf" + ArrayItemName(*element.GetElementType());
   }
   const PrimitiveName* primitive = FindPrimitive(element.GetKind());
   return primitive != nullptr ? primitive->itemName : element.GetName();
}

std::string WireTypeName(const Type& type)
{
   std::string scratch;
   return std::string(WireTypeView(type, scratch));
}

std::string FaultElementName(const Type& faultType)
{
   const std::string& name = faultType.GetName();
   std::string elementName = name.substr(name.rfind('.') + 1);
   if (elementName.size() < 5 || elementName.compare(elementName.size() - 5, 5, "Fault") != 0) {
      elementName += "Fault";
   }
   return elementName;
}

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
      out.Open(ThisElementName);
      out.Attribute("type", object.GetMoType());
      out.Text(object.GetId());
      out.Close(ThisElementName);
      for (size_t i = 0; i < args.size(); ++i) {
         const ParamInfo& param = method.params[i];
         WriteValue(out, param.name, args[i].Get(), *param.type);
      }
      out.Close(method.name);
   });
}

std::string SerializeResponse(const std::string& xmlNamespace, const MethodInfo& method, const Any* result)
{
   // Without a piece size the whole body comes as one piece.
   std::string body;
   SerializeResponse(xmlNamespace, method, result, 0, [&](std::string&& piece) { body = std::move(piece); });
   return body;
}

void SerializeResponse(const std::string& xmlNamespace, const MethodInfo& method, const Any* result,
                       size_t pieceBytes, const PieceSink& sink)
{
   XmlWriter out = pieceBytes == 0 ? XmlWriter() : XmlWriter(sink, pieceBytes);
   WriteEnvelope(out, [&](XmlWriter& body) {
      const std::string element = method.name + "Response";
      OpenNamespaced(body, element, xmlNamespace);
      if (method.result != nullptr) {
         WriteValue(body, ResultElementName, result, *method.result);
      }
      body.Close(element);
   });
   sink(out.Take());
}

std::string SerializeFault(const std::string& xmlNamespace, const MethodFault& fault)
{
   const Type& type = fault.GetType();
   const std::string& name = type.GetName();
   const std::string elementName = FaultElementName(type);
   std::string bases;
   for (const Type* base = type.GetBase(); base != nullptr; base = base->GetBase()) {
      bases += (bases.empty() ? "" : " ") + base->GetName();
   }
   const bool clientFault = type.IsA(Fault::InvalidRequest::StaticType());
   const std::string message = fault.GetFaultMessage();
   return Envelope([&](XmlWriter& out) {
      OpenFault(out, clientFault ? "soapenv:Client" : "soapenv:Server", message.empty() ? name : message);
      out.Open("detail");
      OpenNamespaced(out, elementName, xmlNamespace);
      out.Attribute(XsiType, name);
      out.Attribute(FaultBaseTypesAttribute, bases);
      WriteContent(out, elementName, fault, type);
      out.Close(elementName);
      out.Close("detail");
      out.Close(FaultElement);
   });
}

std::string SerializeVersionMismatch(const std::string& message)
{
   return Envelope([&](XmlWriter& out) {
      OpenFault(out, "soapenv:VersionMismatch", message);
      out.Close(FaultElement);
   });
}

size_t RequestValueBudget(size_t bodyBytes)
{
   return std::max(MinRequestValueBudget, bodyBytes / 4 * 3);
}

Request ParseRequest(std::string_view body, const MethodResolver& resolve, size_t valueBudget)
{
   ValueBudget budget(valueBudget);
   XmlReader xml(body);
   OpenBodyContent(xml);
   const std::string_view call = xml.Name();
   Request request;
   request.xmlNamespace = xml.NamespaceOf(call);
   Event event = xml.Next();
   while (event == Event::Text) {
      event = xml.Next();
   }
   if (event != Event::StartElement || LocalName(xml.Name()) != ThisElementName) {
      if (event == Event::EndElement) {
         CloseBody(xml); // a second call in the body is the graver fault
      }
      Malformed("the call <" + std::string(call) + "> does not begin with <_this>");
   }
   Reader reader(xml, budget);
   request.object = static_cast<MoRef*>(reader.ReadElement(MoRef::StaticType(), 0).Get());
   request.method = &resolve(*request.object, std::string(LocalName(call)));
   std::vector<FieldInfo> params;
   for (const ParamInfo& param : request.method->params) {
      params.push_back({param.name, param.type, param.optional});
   }
   request.args.resize(params.size());
   reader.ReadFields(call, params, request.args, 0);
   CloseBody(xml);
   for (size_t i = 0; i < params.size(); ++i) {
      if (!request.args[i] && !params[i].optional) {
         Malformed("the call " + request.method->name + " lacks its parameter " + params[i].name);
      }
   }
   return request;
}

namespace {

Basalt::Ref<Any> ReadResponse(XmlReader& xml, const MethodInfo& method)
{
   OpenBodyContent(xml);
   const std::string_view content = LocalName(xml.Name());
   if (content == "Fault") {
      Basalt::Ref<MethodFault> fault = ReadFault(xml);
      CloseBody(xml);
      fault->Throw();
   }
   if (content != method.name + "Response") {
      Malformed("<" + std::string(xml.Name()) + "> answers a call of " + method.name);
   }
   std::vector<Basalt::Ref<Any>> slots(1);
   if (method.result == nullptr) {
      SkipElement(xml);
   } else {
      ValueBudget unbounded = ValueBudget::Unbounded();
      Reader(xml, unbounded).ReadFields(xml.Name(), {{ResultElementName, method.result, false}}, slots, 0);
   }
   CloseBody(xml);
   return slots[0];
}

} // namespace

Basalt::Ref<Any> ParseResponse(std::string_view body, const MethodInfo& method)
{
   XmlReader xml(body);
   return ReadResponse(xml, method);
}

// The body is read once and is the caller's no more: what is read of it need not stay resident
// beside the values made of it.
Basalt::Ref<Any> ParseResponse(std::string&& body, const MethodInfo& method)
{
   std::string text = std::move(body);
   XmlReader xml(text, true);
   return ReadResponse(xml, method);
}

} // namespace Orrery::Soap
