#pragma once
// The front port: a plain TCP listener that answers "CONNECT <target> HTTP/1.1" with
// "HTTP/1.1 200 Connection established" and then carries bytes both ways between the client and
// the server registered for target (a path such as "/sdkTunnel", or "host:port"). It tunnels only
// to registered targets: it is never an open proxy.
//
// Answers: another method 501; an unregistered target the configured status (404 unless set);
// a registered target that cannot be reached 503; a request that is not HTTP 400.

#include <basalt/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Orrery {

struct TunnelRequest {
   std::string method;
   std::string target;
};

enum class TunnelRequestStatus { Incomplete, Complete, Malformed };

// Reads a request head from the bytes a client sent so far. Complete: request is filled and
// headLength is the head's size (bytes after it belong to the tunnel). A head longer than
// MaxTunnelRequestHead is Malformed.
constexpr size_t MaxTunnelRequestHead = 16384;
TunnelRequestStatus ParseTunnelRequest(std::string_view bytes, TunnelRequest& request, size_t& headLength);

class TunnelProxy {
public:
   struct Options {
      std::string address = "127.0.0.1";
      int port = 0; // 0: a free port
      int unknownTargetStatus = 404;
      Basalt::Ref<Basalt::Service::Logger> logger; // null: the default logger
   };

   explicit TunnelProxy(Options options);
   // Stops.
   ~TunnelProxy();
   TunnelProxy(const TunnelProxy&) = delete;
   TunnelProxy& operator=(const TunnelProxy&) = delete;

   // Tunnels to target lead to host:port from now on.
   void AddTarget(const std::string& target, const std::string& host, int port);
   void RemoveTarget(const std::string& target);

   // Basalt::Net::SocketException when the address cannot be bound.
   void Start();
   int GetPort() const;
   // Closes every open tunnel.
   void DropConnections();
   size_t GetConnectionCount() const;
   void Stop();

   struct Impl;

private:
   std::shared_ptr<Impl> _impl;
};

} // namespace Orrery
