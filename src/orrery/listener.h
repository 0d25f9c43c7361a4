#pragma once
// Server-side plumbing shared by the SOAP server and the tunnel front port (private): a TCP
// listener on the event service, and the set of open connections that can be dropped at once.

#include <basalt/logger.h>
#include <basalt/net/transport.h>
#include <basalt/threadPool.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Orrery::Wire {

namespace asio = boost::asio;
namespace beast = boost::beast;

class ConnectionSet;

// Accepts connections while fewer than a limit are open. A connection past the limit is accepted
// and closed at once: its client learns of the refusal instead of waiting in the backlog. When
// accepting fails for want of descriptors or memory, the listener pauses, longer each time, on
// the process clock: retrying at once would spin while nothing frees up, and the connections
// already open go on being served meanwhile.
class Listener : public std::enable_shared_from_this<Listener> {
public:
   // Runs on the listener's strand for each connection admitted, and adds it to the set before it
   // returns, so that the next admission counts it.
   using AcceptHandler = std::function<void(beast::tcp_stream stream)>;

   Listener(AcceptHandler onAccept, const ConnectionSet& open, size_t maxConnections,
            Basalt::Ref<Basalt::Service::Logger> logger)
      : _onAccept(std::move(onAccept)), _open(open), _maxConnections(maxConnections), _logger(std::move(logger))
   {}

   // Binds address:port (0: any free port) and starts accepting. Basalt::Net::SocketException
   // when the address cannot be bound.
   void Start(const std::string& address, int port);
   int GetPort() const { return _port; }
   void Stop();

private:
   void Accept();
   void Accepted(const boost::system::error_code& error, asio::ip::tcp::socket socket);
   void Admit(asio::ip::tcp::socket socket);
   void Pause(const boost::system::error_code& error);

   const AcceptHandler _onAccept;
   const ConnectionSet& _open;
   const size_t _maxConnections;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
   std::unique_ptr<asio::ip::tcp::acceptor> _acceptor;
   int _port = 0;
   // On the strand: the state of a run of failed accepts and of refused connections, each logged
   // once per run rather than once per connection.
   size_t _failedAccepts = 0;
   std::chrono::milliseconds _pause{0};
   Basalt::Ref<Basalt::System::ScheduledItem> _retry;
   bool _refusing = false;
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
