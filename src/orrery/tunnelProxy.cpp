/*
 * Runs a front port that accepts only HTTP CONNECT requests and relays each client to a back end
 * registered under the request's target. The listener creates one Tunnel per accepted connection.
 * The tunnel reads and parses the request head, looks the target up in the proxy's map, then
 * resolves and connects the back end. It writes a status line and, on success, splices bytes both
 * ways until either side fails. AddTarget and RemoveTarget share the target map under the proxy's
 * mutex, and the connection set lets DropConnections and Stop close every live tunnel.
 */
#include <orrery/tunnelProxy.h>

#include "listener.h"

#include <basalt/stringUtil.h>

#include <array>
#include <map>

namespace Orrery {

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// The client gets ten seconds for its whole request head, counted once from Start rather than per
// read, and the back-end connect gets ten seconds of its own.
constexpr std::chrono::seconds RequestLimit{10};
constexpr size_t SpliceBuffer = 16384;

// Each tunnel holds two descriptors: past this many, new clients are turned away.
size_t MaxConnections()
{
   return static_cast<size_t>(Basalt::Net::PositiveSetting("tunnel/maxConnections", 512));
}

} // namespace

TunnelRequestStatus ParseTunnelRequest(std::string_view bytes, TunnelRequest& request, size_t& headLength)
{
   http::request_parser<http::empty_body> parser;
   parser.header_limit(MaxTunnelRequestHead);
   // With eager off, the parser stops at the end of the header, so used counts only head bytes and
   // whatever the client sent behind the head stays unconsumed.
   parser.eager(false);
   boost::system::error_code error;
   const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), error);
   if (error == http::error::need_more) {
      // An unfinished head counts as malformed once it reaches MaxTunnelRequestHead bytes, which
      // keeps the caller's buffer from growing past about that size.
      return bytes.size() >= MaxTunnelRequestHead ? TunnelRequestStatus::Malformed : TunnelRequestStatus::Incomplete;
   }
   if (error || !parser.is_header_done()) {
      return TunnelRequestStatus::Malformed;
   }
   const auto& head = parser.get();
   request.method = std::string(head.method_string());
   request.target = std::string(head.target());
   // Example: "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n" followed by a TLS record gives
   // target "h:443" and a headLength that ends at the blank line, leaving the record to the
   // caller.
   headLength = used;
   return TunnelRequestStatus::Complete;
}

struct TunnelProxy::Impl : std::enable_shared_from_this<TunnelProxy::Impl> {
   explicit Impl(Options options)
      : options(std::move(options)),
        logger(this->options.logger ? this->options.logger
                                    : Basalt::Ref<Basalt::Service::Logger>(Basalt::Service::GetDefaultLogger()))
   {}

   bool FindTarget(const std::string& target, std::pair<std::string, int>& backend) const
   {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = targets.find(target);
      if (it == targets.end()) {
         return false;
      }
      backend = it->second;
      return true;
   }

   const Options options;
   const Basalt::Ref<Basalt::Service::Logger> logger;
   // Created by Start and null before it, which GetPort reports as port 0.
   std::shared_ptr<Wire::Listener> listener;
   Wire::ConnectionSet connections;
   mutable std::mutex mutex;
   // Maps a CONNECT target, exactly as written in the request line, to the host and port to dial.
   std::map<std::string, std::pair<std::string, int>> targets;
};

namespace {

// One client of the front port: its request, then the tunnel. Both sockets share one strand.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
   Tunnel(std::shared_ptr<TunnelProxy::Impl> proxy, boost::beast::tcp_stream client)
      : _proxy(std::move(proxy)),
        _client(std::move(client)),
        _backend(boost::beast::tcp_stream(_client.get_executor())),
        _resolver(_client.get_executor())
   {}

   // Everything on the tunnel runs on its strand, its drop included.
   void Start()
   {
      // Registered before the first read so that DropConnections and Stop can reach a tunnel that
      // is still waiting for its head.
      _proxy->connections.Add(this, Wire::Closer(shared_from_this(), _client));
      asio::dispatch(_client.get_executor(), [self = shared_from_this()] {
         self->_client.Tcp().expires_after(RequestLimit);
         self->ReadHead();
      });
   }

private:
   void ReadHead()
   {
      _client.async_read_some(asio::buffer(_readBuffer),
                              [self = shared_from_this()](const boost::system::error_code& error, size_t count) {
                                 if (error) {
                                    return self->End();
                                 }
                                 // Bytes accumulate across reads, and each time the head is parsed
                                 // again from its start.
                                 self->_head.append(self->_readBuffer.data(), count);
                                 self->OnHeadBytes();
                              });
   }

   void OnHeadBytes()
   {
      TunnelRequest request;
      size_t headLength = 0;
      switch (ParseTunnelRequest(_head, request, headLength)) {
      case TunnelRequestStatus::Incomplete:
         return ReadHead();
      case TunnelRequestStatus::Malformed:
         return Answer("400 Bad Request", false);
      case TunnelRequestStatus::Complete:
         break;
      }
      // What remains after the erase are bytes the client sent behind its request, which Open
      // forwards to the back end before anything else.
      _head.erase(0, headLength);
      if (request.method != "CONNECT") {
         return Answer("501 Not Implemented", false);
      }
      std::pair<std::string, int> backend;
      if (!_proxy->FindTarget(request.target, backend)) {
         Basalt::Service::LogInternal(_proxy->logger.Get(), 5, "Front port: no tunnel to '%1'",
                                      Basalt::StringUtil::ForLog(request.target));
         const int status = _proxy->options.unknownTargetStatus;
         // Only 404 gets the phrase "Not Found"; any other configured status, such as 501, is sent
         // with "Not Implemented".
         return Answer(std::to_string(status) + (status == 404 ? " Not Found" : " Not Implemented"), false);
      }
      Connect(backend.first, backend.second);
   }

   void Connect(const std::string& host, int port)
   {
      _resolver.async_resolve(host, std::to_string(port),
                              [self = shared_from_this()](const boost::system::error_code& error,
                                                          asio::ip::tcp::resolver::results_type results) {
                                 if (error) {
                                    return self->Answer("503 Service Unavailable", false);
                                 }
                                 // A failed resolve and a failed connect both answer 503 and close
                                 // the client.
                                 self->_backend.Tcp().expires_after(RequestLimit);
                                 self->_backend.Tcp().async_connect(
                                    results, [self](const boost::system::error_code& error, const auto&) {
                                       self->Answer(error ? "503 Service Unavailable" : "200 Connection established", !error);
                                    });
                              });
   }

   // Writes the status line; on success the tunnel opens.
   void Answer(const std::string& status, bool open)
   {
      // Kept in a member because async_write still reads the buffer after this method returns.
      _answer = "HTTP/1.1 " + status + "\r\n";
      if (!open) {
         // A refusal announces an empty body and a closing connection, and End then closes it once
         // the write is done.
         _answer += "Content-Length: 0\r\nConnection: close\r\n";
      }
      _answer += "\r\n";
      asio::async_write(_client, asio::buffer(_answer),
                        [self = shared_from_this(), open](const boost::system::error_code& error, size_t) {
                           if (error || !open) {
                              return self->End();
                           }
                           self->Open();
                        });
   }

   void Open()
   {
      // The timers are cleared once the tunnel opens, so an idle tunnel stays up until one side
      // closes or fails.
      _client.Tcp().expires_never();
      _backend.Tcp().expires_never();
      // Each relayed piece goes on at once (the client's side is accepted so): a small TLS record
      // held back until the previous one is acknowledged would stall the handshake, and every
      // exchange behind it, by a delayed ACK.
      boost::system::error_code ignored;
      _backend.Tcp().socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      // Bytes the client sent behind its request go first.
      asio::async_write(_backend, asio::buffer(_head), [self = shared_from_this()](const boost::system::error_code& error, size_t) {
         if (error) {
            return self->End();
         }
         self->Splice(self->_client, self->_backend, self->_upstream);
         self->Splice(self->_backend, self->_client, self->_downstream);
      });
   }

   // Each direction reads one piece and writes it fully before reading again, so a slow receiver
   // holds back reads from its sender instead of letting data pile up.
   void Splice(Basalt::Net::Stream& from, Basalt::Net::Stream& to, std::array<char, SpliceBuffer>& buffer)
   {
      from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                    const boost::system::error_code& error, size_t count) {
         if (error) {
            // An error or end of stream in either direction ends the whole tunnel and closes both
            // sockets.
            return self->End();
         }
         asio::async_write(to, asio::buffer(buffer.data(), count),
                           [self, &from, &to, &buffer](const boost::system::error_code& error, size_t) {
                              if (error) {
                                 return self->End();
                              }
                              self->Splice(from, to, buffer);
                           });
      });
   }

   void End()
   {
      _client.Close();
      _backend.Close();
      _proxy->connections.Remove(this);
   }

   const std::shared_ptr<TunnelProxy::Impl> _proxy;
   Basalt::Net::Stream _client;
   Basalt::Net::Stream _backend;
   asio::ip::tcp::resolver _resolver;
   std::array<char, 4096> _readBuffer;
   std::string _head;
   std::string _answer;
   // _upstream carries client bytes to the back end and _downstream carries them the other way;
   // each buffer belongs to one Splice chain.
   std::array<char, SpliceBuffer> _upstream;
   std::array<char, SpliceBuffer> _downstream;
};

} // namespace

TunnelProxy::TunnelProxy(Options options) : _impl(std::make_shared<Impl>(std::move(options))) {}

TunnelProxy::~TunnelProxy()
{
   Stop();
}

void TunnelProxy::AddTarget(const std::string& target, const std::string& host, int port)
{
   std::lock_guard<std::mutex> lock(_impl->mutex);
   // An existing target is replaced; tunnels already connected keep their back end.
   _impl->targets[target] = {host, port};
}

void TunnelProxy::RemoveTarget(const std::string& target)
{
   std::lock_guard<std::mutex> lock(_impl->mutex);
   _impl->targets.erase(target);
}

void TunnelProxy::Start()
{
   // The listener holds only a weak reference, so a connection accepted after the proxy is gone
   // opens no tunnel.
   std::weak_ptr<Impl> impl = _impl;
   _impl->listener = std::make_shared<Wire::Listener>(
      [impl](boost::beast::tcp_stream tcp) {
         if (auto held = impl.lock()) {
            std::make_shared<Tunnel>(held, std::move(tcp))->Start();
         }
      },
      _impl->connections, MaxConnections(), _impl->logger);
   _impl->listener->Start(_impl->options.address, _impl->options.port);
}

int TunnelProxy::GetPort() const
{
   return _impl->listener ? _impl->listener->GetPort() : 0;
}

void TunnelProxy::DropConnections()
{
   _impl->connections.CloseAll();
}

size_t TunnelProxy::GetConnectionCount() const
{
   return _impl->connections.Count();
}

void TunnelProxy::Stop()
{
   if (_impl->listener) {
      // The listener stops first, so no new tunnel appears while the existing ones are being
      // closed.
      _impl->listener->Stop();
   }
   _impl->connections.CloseAll();
}

} // namespace Orrery
