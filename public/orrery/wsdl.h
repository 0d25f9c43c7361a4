#pragma once
// The description of an API that a generic SOAP client loads before it calls: WSDL 1.1 with a
// document/literal SOAP 1.1 binding over HTTP, and an XML Schema of exactly the wire form that
// soap.h writes and reads, made from the type registry and the methods registered so far.
//
// Two documents: the service document a client asks for first, which imports the interface
// document (its definitions/import/@namespace is the version's WSDL namespace, which older clients
// read to pick a version) and names one port at the server's SOAP endpoint; and the interface
// document, with the schema (in the version's XML namespace), one message per call, answer and
// fault, one port type holding every method of the API, and its binding.
//
// An API holds the types named "<family>.…", orrery's own ("orrery.…") and those with no family
// (primitives, the property collector's); method and fault element names must be unique in it.

#include <orrery/version.h>

#include <string>

namespace Orrery::Wsdl {

struct ServiceDescription {
   const Version* version = nullptr; // the advertised one
   std::string serviceName;          // "cairnService"; also names the port type, binding and port
   std::string typeFamily;           // "cairn"
   std::string address;              // of the SOAP endpoint: "https://127.0.0.1:8443/sdk"
};

// Where the service document finds the interface document, relative to its own location:
// "cairn25.wsdl" (the same for every version of a namespace).
std::string GetInterfaceLocation(const Version& version);
// Both throw Basalt::InvalidArgumentException without a version; the interface also
// Basalt::InvalidStateException when two methods or two faults of the API share an element name.
std::string MakeServiceDocument(const ServiceDescription& service);
std::string MakeInterfaceDocument(const ServiceDescription& service);

} // namespace Orrery::Wsdl
