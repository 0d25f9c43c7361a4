#pragma once
// Transport failures of the runtime's sockets. Each carries the system's error number where one
// applies (GetErrorCode(): ECONNREFUSED, EHOSTUNREACH, ECONNRESET, EPIPE, ETIMEDOUT, ...; 0 when the
// peer simply closed), so that connection code can tell them apart by type and by number.
//
//   SocketException                 any transport failure
//   +- ConnectException             the connection could not be opened (refused, unreachable)
//   |  +- HostNotFoundException     the host name did not resolve (error code: the resolver's)
//   +- ConnectionClosedException    an open connection was closed, reset or dropped by the peer
//   +- SocketTimeoutException       no progress within the time limit (ETIMEDOUT)
//   +- Ssl::SSLException            TLS failed (see ssl.h)

#include <basalt/exception.h>

namespace Basalt::Net {

class SocketException : public SystemException {
public:
   using SystemException::SystemException;
};

class ConnectException : public SocketException {
public:
   using SocketException::SocketException;
};

class HostNotFoundException : public ConnectException {
public:
   using ConnectException::ConnectException;
};

class ConnectionClosedException : public SocketException {
public:
   using SocketException::SocketException;
};

class SocketTimeoutException : public SocketException {
public:
   using SocketException::SocketException;
};

} // namespace Basalt::Net
