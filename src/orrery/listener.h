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

// Open connections by owner. A closer closes its connection on the connection's strand and then
// runs the function it is given.
class ConnectionSet {
public:
   using Close = std::function<void(std::function<void()> closed)>;
   void Add(const void* connection, Close close);
   void Remove(const void* connection);
   // Returns once every connection open at the call is closed; not on an event thread.
   void CloseAll();
   size_t Count() const;

private:
   mutable std::mutex _mutex;
   std::map<const void*, Close> _closers;
};

// Closes stream on its strand, keeping owner alive until then.
template <typename Owner>
ConnectionSet::Close Closer(const std::shared_ptr<Owner>& owner, Basalt::Net::Stream& stream)
{
   return [weak = std::weak_ptr<Owner>(owner), &stream](std::function<void()> closed) {
      auto held = weak.lock();
      if (!held) {
         return closed();
      }
      asio::post(stream.get_executor(), [held, &stream, closed] {
         stream.Close();
         closed();
      });
   };
}

} // namespace Orrery::Wire
