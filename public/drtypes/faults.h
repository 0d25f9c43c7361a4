#pragma once
// The DR server's own faults.

#include <orrery/dataType.h>
#include <orrery/methodFault.h>

namespace Dr::Fault {

// An unexpected failure inside the server; the fault message carries its description.
ORRERY_DECLARE_FAULT(InternalError, Orrery::MethodFault)
ORRERY_END_FAULT;

// The link to a server failed; the base of the socket failures below.
ORRERY_DECLARE_FAULT(ConnectionError, Orrery::MethodFault)
   std::string GetHost() const { return Orrery::ReadField<std::string>(this, "host"); }
   void SetHost(std::string host) { Orrery::WriteField(this, "host", std::move(host)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(ConnectionRefusedFault, ConnectionError)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(HostUnreachableFault, ConnectionError)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(DnsLookupFault, ConnectionError)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(SSLTimeoutFault, ConnectionError)
ORRERY_END_FAULT;

// A connection that a wait depended on went down.
ORRERY_DECLARE_FAULT(ConnectionDownFault, Orrery::MethodFault)
ORRERY_END_FAULT;

// The port answered, but not as an HTTP server or proxy that can reach the target.
ORRERY_DECLARE_FAULT(NotHttpServerOrProxyPortFault, Orrery::MethodFault)
   std::string GetHost() const { return Orrery::ReadField<std::string>(this, "host"); }
   void SetHost(std::string host) { Orrery::WriteField(this, "host", std::move(host)); }
   // host ":" port
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   void SetName(std::string name) { Orrery::WriteField(this, "name", std::move(name)); }
ORRERY_END_FAULT;

// The tunnel answered 301.
ORRERY_DECLARE_FAULT(RedirectFault, Orrery::MethodFault)
ORRERY_END_FAULT;

// The tunnel does not know the target (501).
ORRERY_DECLARE_FAULT(TunnelNotFoundFault, Orrery::MethodFault)
   std::string GetTarget() const { return Orrery::ReadField<std::string>(this, "target"); }
   void SetTarget(std::string target) { Orrery::WriteField(this, "target", std::move(target)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(UnexpectedResponseCodeFault, Orrery::MethodFault)
   std::string GetHost() const { return Orrery::ReadField<std::string>(this, "host"); }
   void SetHost(std::string host) { Orrery::WriteField(this, "host", std::move(host)); }
   int32_t GetPort() const { return Orrery::ReadField<int32_t>(this, "port"); }
   void SetPort(int32_t port) { Orrery::WriteField(this, "port", port); }
   int32_t GetCode() const { return Orrery::ReadField<int32_t>(this, "code"); }
   void SetCode(int32_t code) { Orrery::WriteField(this, "code", code); }
ORRERY_END_FAULT;

// The server is not of the kind asked for.
ORRERY_DECLARE_FAULT(WrongServerType, Orrery::MethodFault)
   std::string GetReason() const { return Orrery::ReadField<std::string>(this, "reason"); }
   void SetReason(std::string reason) { Orrery::WriteField(this, "reason", std::move(reason)); }
ORRERY_END_FAULT;

// A server whose product version is too old or cannot be read.
ORRERY_DECLARE_FAULT(IncompatibleVersionFault, Orrery::MethodFault)
   // host ":" port
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   void SetName(std::string name) { Orrery::WriteField(this, "name", std::move(name)); }
   std::string GetVersion() const { return Orrery::ReadField<std::string>(this, "version"); }
   void SetVersion(std::string version) { Orrery::WriteField(this, "version", std::move(version)); }
   std::string GetRequiredVersion() const { return Orrery::ReadField<std::string>(this, "requiredVersion"); }
   void SetRequiredVersion(std::string version) { Orrery::WriteField(this, "requiredVersion", std::move(version)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(IncompatibleHubFault, IncompatibleVersionFault)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(IncompatibleDrFault, IncompatibleVersionFault)
ORRERY_END_FAULT;

// The user name or password was not accepted, or the user may not log in this way.
ORRERY_DECLARE_FAULT(InvalidLogin, Orrery::MethodFault)
ORRERY_END_FAULT;

// The call needs a logged-in session and has none.
ORRERY_DECLARE_FAULT(NotAuthenticated, Orrery::MethodFault)
ORRERY_END_FAULT;

// The stored data could not be protected or unprotected, or is not ours (altered, or written by
// another program).
ORRERY_DECLARE_FAULT(StoreCryptoError, Orrery::MethodFault)
ORRERY_END_FAULT;

// The store or the entry could not be read or written (including a key never stored).
ORRERY_DECLARE_FAULT(StoreAccessError, Orrery::MethodFault)
ORRERY_END_FAULT;

// Anything else: out of memory, credentials the record cannot hold.
ORRERY_DECLARE_FAULT(StoreUnknownError, Orrery::MethodFault)
ORRERY_END_FAULT;

} // namespace Dr::Fault
