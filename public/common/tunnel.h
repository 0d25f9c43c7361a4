#pragma once
// Raw tunnels through a Hub's front port: a TCP connection, "CONNECT <target> HTTP/1.1", and on
// "200" a byte stream to the target.

#include <basalt/logger.h>
#include <basalt/tcpClientSocket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Dr {

// How long the reply to CONNECT is awaited, and how much of it is read at most.
constexpr int64_t TunnelReplyTimeoutMicros = 10000000;
constexpr size_t TunnelReplyBufferSize = 16384;
// TunnelReplyTimeoutMicros, or less when opening a connection may take less (Basalt::Http::ConnectLimit).
int64_t TunnelReplyLimitMicros();

// The status code of an HTTP/1.0 or HTTP/1.1 status line at the start of header; false when there
// is none (or its code does not fit an int).
bool ParseHttpStatusLine(const std::string& header, int& code);

// Opens a tunnel to target (a path such as "/sdkTunnel", or "host:port") through host:port and
// returns it in socket. Basalt::InvalidArgumentException for a target that is empty or holds
// blanks or control characters. Faults, each after a level 3 line:
// - the connection cannot be opened: those of ThrowConnectError;
// - no reply within TunnelReplyLimitMicros(), a read error, a reply that is not HTTP, 404 or 503:
//   Dr::Fault::NotHttpServerOrProxyPortFault;
// - 301: Dr::Fault::RedirectFault; 501: Dr::Fault::TunnelNotFoundFault (with target);
// - any other code but 200: Dr::Fault::UnexpectedResponseCodeFault (host, port, code).
void ConnectToTunnel(const std::string& host, int port, const std::string& target, Basalt::Service::Logger* logger,
                     Basalt::Ref<Basalt::System::TCPClientSocket>& socket);

} // namespace Dr
