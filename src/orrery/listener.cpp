#include "listener.h"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <future>

namespace Orrery::Wire {

void Listener::Start(const std::string& address, int port)
{
   boost::system::error_code error;
   const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address, error), static_cast<unsigned short>(port));
   if (!error) {
      _acceptor = std::make_unique<asio::ip::tcp::acceptor>(asio::make_strand(Basalt::System::GetIoContext()));
      _acceptor->open(endpoint.protocol(), error);
   }
   if (!error) {
      _acceptor->set_option(asio::socket_base::reuse_address(true), error);
      _acceptor->bind(endpoint, error);
   }
   if (!error) {
      _acceptor->listen(asio::socket_base::max_listen_connections, error);
   }
   if (error) {
      throw Basalt::Net::SocketException("Cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                            error.message(),
                                         error.value());
   }
   _port = _acceptor->local_endpoint().port();
   asio::dispatch(_acceptor->get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void Listener::Accept()
{
   _acceptor->async_accept(asio::make_strand(Basalt::System::GetIoContext()),
                           [self = shared_from_this()](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
                              if (error == asio::error::operation_aborted || !self->_acceptor->is_open()) {
                                 return;
                              }
                              if (!error) {
                                 // Answers go out whole at once: the last piece of one held back
                                 // until the client acknowledges the rest costs a delayed ACK.
                                 boost::system::error_code ignored;
                                 socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                                 self->_onAccept(beast::tcp_stream(std::move(socket)));
                              }
                              self->Accept();
                           });
}

void Listener::Stop()
{
   if (_acceptor) {
      std::promise<void> closed;
      asio::dispatch(_acceptor->get_executor(), [this, &closed] {
         boost::system::error_code ignored;
         _acceptor->close(ignored);
         closed.set_value();
      });
      closed.get_future().wait();
   }
}

void ConnectionSet::Add(const void* connection, Close close)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _closers.emplace(connection, std::move(close));
}

void ConnectionSet::Remove(const void* connection)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _closers.erase(connection);
}

void ConnectionSet::CloseAll()
{
   Basalt::Net::CheckMayBlock("Closing connections");
   std::map<const void*, Close> closers;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      closers = _closers;
   }
   auto remaining = std::make_shared<std::atomic<size_t>>(closers.size());
   auto allClosed = std::make_shared<std::promise<void>>();
   if (closers.empty()) {
      return;
   }
   for (auto& [connection, close] : closers) {
      close([remaining, allClosed] {
         if (remaining->fetch_sub(1) == 1) {
            allClosed->set_value();
         }
      });
   }
   allClosed->get_future().wait();
}

size_t ConnectionSet::Count() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _closers.size();
}

} // namespace Orrery::Wire
