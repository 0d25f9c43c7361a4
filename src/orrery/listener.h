#pragma once
// Server-side plumbing shared by the SOAP server and the tunnel front port (private): a TCP
// listener on the event service, and the set of open connections that can be dropped at once.

#include <basalt/net/transport.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Orrery::Wire {

namespace asio = boost::asio;
namespace beast = boost::beast;

class Listener : public std::enable_shared_from_this<Listener> {
public:
   // Runs on an event thread for each accepted connection.
   using AcceptHandler = std::function<void(beast::tcp_stream stream)>;

   Listener(AcceptHandler onAccept) : _onAccept(std::move(onAccept)) {}

   // Binds address:port (0: any free port) and starts accepting. Basalt::Net::SocketException
   // when the address cannot be bound.
   void Start(const std::string& address, int port);
   int GetPort() const { return _port; }
   void Stop();

private:
   void Accept();

   const AcceptHandler _onAccept;
   std::unique_ptr<asio::ip::tcp::acceptor> _acceptor;
   int _port = 0;
};

// Open connections by owner; CloseAll runs every closer (each closes its connection on its own
// strand).
class ConnectionSet {
public:
   void Add(const void* connection, std::function<void()> close);
   void Remove(const void* connection);
   void CloseAll();
   size_t Count() const;

private:
   mutable std::mutex _mutex;
   std::map<const void*, std::function<void()>> _closers;
};

// Closes stream on its strand, keeping owner alive until then.
template <typename Owner>
std::function<void()> Closer(const std::shared_ptr<Owner>& owner, Basalt::Net::Stream& stream)
{
   return [weak = std::weak_ptr<Owner>(owner), &stream] {
      if (auto held = weak.lock()) {
         asio::post(stream.get_executor(), [held, &stream] { stream.Close(); });
      }
   };
}

} // namespace Orrery::Wire
