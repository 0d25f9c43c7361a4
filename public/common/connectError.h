#pragma once
// Socket failures of the runtime turned into the connection faults that callers and users see.

#include <basalt/logger.h>

#include <exception>
#include <string>

namespace Dr {

// Logs "Connection exception: '%1'" at level 3 and throws the fault for error, with host:
// - Basalt::Net::HostNotFoundException: Dr::Fault::DnsLookupFault;
// - Basalt::Net::ConnectException refused: Dr::Fault::ConnectionRefusedFault;
// - Basalt::Net::ConnectException unreachable (host or network, or no answer in time):
//   Dr::Fault::HostUnreachableFault;
// - Basalt::Net::SocketTimeoutException (the TLS link was not up in time): Dr::Fault::SSLTimeoutFault;
// - any other Basalt::Net::SocketException: Dr::Fault::ConnectionError.
// A refused peer certificate (Basalt::Ssl::PeerVerificationException) is not a connection failure
// and, like anything else, is rethrown unchanged.
[[noreturn]] void ThrowConnectError(const std::exception_ptr& error, const std::string& host,
                                    Basalt::Service::Logger* logger);

} // namespace Dr
