#pragma once
// SOAP 1.1 bodies for calls, results and faults, written and read from the type registry alone:
// a type registered with Type::Define... travels with no code of its own.
//
// Wire form:
// - A call is <Method xmlns="urn:ns"><_this type="MoType">id</_this><param>…</param>…</Method>.
// - A result is <MethodResponse xmlns="urn:ns"><returnval>…</returnval></MethodResponse>.
// - A fault is soapenv:Fault with faultcode, faultstring and a detail holding the fault's data
//   object (element "<LocalName>Fault", xsi:type the registered type name, attribute baseTypes
//   listing its bases nearest first, so that a peer that does not know the type reads it as the
//   nearest base it knows).
// - Values: boolean, int, long, double, string, dateTime as their XML Schema texts; an enum as its
//   name; a managed object reference as <x type="MoType">id</x>; a data object as one element per
//   set field in field order; arrays as one element per item under the field's (or parameter's)
//   own name. An unset field or optional parameter has no element. xsi:type is written where the
//   value's type is not the declared one: values declared as anyType, and subtypes.
// - An array with no items has no elements: an optional one arrives unset, a required one (and a
//   method result) arrives as an empty array.
// - A data object (fault detail included) that lacks a required field other than an array is
//   refused as malformed: readers rely on required fields being set.

#include <basalt/exception.h>
#include <orrery/method.h>
#include <orrery/methodFault.h>
#include <orrery/moRef.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace Orrery::Soap {

// Names the wire form above gives, for whatever describes it (the WSDL of an API).
inline constexpr const char* ThisElementName = "_this";
inline constexpr const char* ResultElementName = "returnval";
inline constexpr const char* FaultBaseTypesAttribute = "baseTypes";
// The xsi:type of a value of type: "xsd:int", "MoRef", "ArrayOfString", "cairn.AboutInfo".
std::string WireTypeName(const Type& type);
// The element of each item of an array of element, also the rest of the array's type name after
// "ArrayOf": "String", "MoRef", "cairn.AboutInfo".
std::string ArrayItemName(const Type& element);
// The element in a fault's detail: the last part of the type's name, "Fault" added unless it
// ends so ("InvalidArgumentFault").
std::string FaultElementName(const Type& faultType);

// A body that is not well-formed XML, not a SOAP envelope, or does not match the types it names.
class MalformedMessageException : public Basalt::IOException {
public:
   using IOException::IOException;
};

// An envelope of another SOAP version, or in no SOAP namespace at all: only SOAP 1.1 is spoken.
class VersionMismatchException : public MalformedMessageException {
public:
   using MalformedMessageException::MalformedMessageException;
};

// A request whose values would take more memory than the budget its reader was given: a small
// element can cost a hundred bytes once it is a value, so a body's size alone bounds nothing.
class ValueBudgetExceededException : public MalformedMessageException {
public:
   using MalformedMessageException::MalformedMessageException;
};

// A call as read by the server.
struct Request {
   std::string xmlNamespace; // of the method element, "urn:cairn25", whatever prefix names it
   Basalt::Ref<MoRef> object;
   const MethodInfo* method = nullptr;
   Arguments args;
};

// Finds the method a call names on object, or throws the fault that says why there is none.
using MethodResolver = std::function<const MethodInfo&(const MoRef& object, const std::string& methodName)>;
// Resolves through the type registry: object's managed type, then its bases. Throws
// Fault::MethodNotFound for a type or method nobody registered.
const MethodInfo& ResolveByType(const MoRef& object, const std::string& methodName);

// Basalt::TypeMismatchException when an argument or result is not of its declared type.
std::string SerializeRequest(const std::string& xmlNamespace, const MoRef& object, const MethodInfo& method,
                             const Arguments& args);
std::string SerializeResponse(const std::string& xmlNamespace, const MethodInfo& method, const Any* result);
// The same body handed to sink in pieces as it is written, so that a large answer can go out while it
// is made: each of about pieceBytes or more, the last one whatever is left; pieceBytes 0: in one
// piece. Whatever sink throws ends the writing.
using PieceSink = std::function<void(std::string&& piece)>;
void SerializeResponse(const std::string& xmlNamespace, const MethodInfo& method, const Any* result,
                       size_t pieceBytes, const PieceSink& sink);
std::string SerializeFault(const std::string& xmlNamespace, const MethodFault& fault);
// The SOAP 1.1 VersionMismatch fault, the answer to an envelope of another version.
std::string SerializeVersionMismatch(const std::string& message);

// The heap a server lets the values of a request of bodyBytes take: three quarters of the body, so
// that the body and its values stay under twice its size with room for what the estimate misses
// (the allocator's own gaps), yet never less than a floor that requests of realistic density and
// size stay under.
size_t RequestValueBudget(size_t bodyBytes);

// MalformedMessageException for a malformed body (VersionMismatchException for an envelope that is
// not SOAP 1.1's, ValueBudgetExceededException as soon as the values made so far are estimated to
// take more than valueBudget bytes); whatever resolve throws.
Request ParseRequest(std::string_view body, const MethodResolver& resolve, size_t valueBudget);
// The result of method (null for one that returns nothing); a fault body is thrown as the fault's
// own exception type. An answer is read whatever its values take: the client asked for it. MalformedMessageException for a malformed body.
Basalt::Ref<Any> ParseResponse(std::string_view body, const MethodInfo& method);
// The same, reading body where it lies instead of in a copy: a large answer is held once.
Basalt::Ref<Any> ParseResponse(std::string&& body, const MethodInfo& method);

} // namespace Orrery::Soap
