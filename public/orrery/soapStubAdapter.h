#pragma once
// The SOAP stub adapter: calls travel as SOAP 1.1 over the user agent's persistent HTTP/1.1
// connections (TCP, TLS, or TLS in a CONNECT tunnel), in the namespace of one API version, with
// the server's session cookie kept by the user agent.
//
// Failures: a fault the server answers is thrown as the fault's own exception type; transport
// failures as the Basalt::Net / Basalt::Ssl exceptions (refused: Net::ConnectException, dropped or
// reset: Net::ConnectionClosedException, time-out: Net::SocketTimeoutException, TLS and peer
// verification: Ssl::SSLException, Ssl::PeerVerificationException); an answer that is not SOAP
// as Basalt::Http::HttpException (any status but 200 and 500) or Soap::MalformedMessageException.
// Calls after Close fail with Basalt::InvalidStateException, calls cut by it with
// Basalt::CanceledException.

#include <basalt/http.h>
#include <basalt/logger.h>
#include <orrery/stubAdapter.h>
#include <orrery/version.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Orrery {

// Sees (and may replace) each result before the caller does.
using ResultFilter = std::function<void(const MethodInfo& method, Basalt::Ref<Any>& result)>;

// path: where calls are posted; a tunnel target that is not a path ("host:port") posts to "/".
// logger may be null. callTimeoutMicros bounds the wait for the answer of each ordinary call
// (Net::SocketTimeoutException); unset, the setting "soap/callTimeoutMs" does (default 5
// minutes). The long poll WaitForUpdates waits as long as the server takes: it ends through
// CancelWaitForUpdates or a dropped connection (TCP keepalive notices a half-open one).
void CreateSoapStubAdapter(Basalt::Http::UserAgent* userAgent, const std::string& path, Version* version,
                           Basalt::Service::Logger* logger, ResultFilter resultFilter,
                           std::optional<int64_t> callTimeoutMicros, Basalt::Ref<StubAdapter>& out);

} // namespace Orrery
