#pragma once
// A blocking TCP client socket for code that speaks a protocol by hand (an HTTP CONNECT request
// and its reply). Reads wait on the process clock (Basalt::System::GetClock), so their time-outs
// follow a test's manual clock.
//
// Failures are the Basalt::Net exceptions (net.h): HostNotFoundException when the name does not
// resolve, ConnectException (with the error number) when the connection cannot be opened,
// SocketTimeoutException when a read or handshake runs out of time, SocketException otherwise.

#include <basalt/crypto.h>
#include <basalt/net.h>
#include <basalt/object.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Basalt::System {

class TCPClientSocket : public virtual Object {
public:
   // Resolves host and connects to the first of its addresses that accepts. Once only.
   virtual void Connect(const std::string& host, int port) = 0;
   // Writes every byte of data.
   virtual void Write(const std::string& data) = 0;
   // Reads what has arrived, at most size bytes, waiting at most timeoutMicros for the first of
   // them; 0 when the peer has closed the connection.
   virtual size_t Read(char* buffer, size_t size, int64_t timeoutMicros) = 0;
   // Runs a TLS handshake over the connection that accepts whatever the peer presents, only to
   // read its certificate (DER; empty when it presents none). serverName is sent as the TLS server
   // name when it is a host name. The connection is of no further use afterwards.
   virtual void ReadPeerCertificate(const std::string& serverName, int64_t timeoutMicros,
                                    Crypto::Bytes& certificate) = 0;
   // Ends the connection; later operations fail. Also done when the socket is released. Not to be
   // called while another operation of this socket runs.
   virtual void Close() = 0;
};

void CreateTCPClientSocket(Ref<TCPClientSocket>& out);

} // namespace Basalt::System
