/*
 * Runs a TCP accept loop on one strand. Start binds and listens, then Accept and Accepted keep one
 * accept pending at a time and hand each new socket to Admit. Admit either closes the socket when
 * the open connection set is at its limit or passes it on as a stream. Accept failures other than
 * an aborted client go to Pause, which has the thread pool restart accepting after a doubling
 * delay. Stop closes the acceptor on the strand and cancels that retry. ConnectionSet keeps one
 * closer per connection under a mutex, and CloseAll runs the closers and waits for each to report
 * back.
 */
#include "listener.h"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <future>

namespace Orrery::Wire {

// Each step runs only while no error is set, so the first failure is the one reported. An address
// that does not parse never creates the acceptor.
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
   // Read back from the socket, so a requested port of 0 gives the port the system chose.
   _port = _acceptor->local_endpoint().port();
   // The first accept runs on the acceptor's strand, like every later one. shared_from_this
   // requires the listener to be held by a shared_ptr.
   asio::dispatch(_acceptor->get_executor(), [self = shared_from_this()] { self->Accept(); });
}

namespace {

// The first pause after a failed accept, and the longest: each failure in a row doubles it.
constexpr std::chrono::milliseconds FirstPause{10};
// With these bounds the pauses run 10, 20, 40, 80, 160, 320, 640 ms, then 1000 ms for each further
// failure in the run.
constexpr std::chrono::milliseconds LongestPause{1000};

} // namespace

void Listener::Accept()
{
   // Each accepted socket gets a strand of its own on the shared io context.
   _acceptor->async_accept(asio::make_strand(Basalt::System::GetIoContext()),
                           [self = shared_from_this()](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
                              self->Accepted(error, std::move(socket));
                           });
}

void Listener::Accepted(const boost::system::error_code& error, asio::ip::tcp::socket socket)
{
   // The acceptor was closed, so no new accept is started, and the loop ends here.
   if (error == asio::error::operation_aborted || !_acceptor->is_open()) {
      return;
   }
   // A client that gave up before its connection was taken costs nothing; any other failure
   // (descriptors or memory exhausted) lasts until something is freed.
   if (error && error != asio::error::connection_aborted) {
      return Pause(error);
   }
   // A success or an aborted client ends a run of failures. The next failure then starts again
   // from FirstPause, since Pause tests _failedAccepts for 0.
   if (_failedAccepts > 0) {
      Basalt::Service::LogInternal(_logger.Get(), 4, "Accepting connections on port %1 again after %2 failed attempts",
                                   std::to_string(_port), std::to_string(_failedAccepts));
      _failedAccepts = 0;
   }
   if (!error) {
      Admit(std::move(socket));
   }
   // Re-armed after every outcome that reaches here, a client that aborted included.
   Accept();
}

void Listener::Admit(asio::ip::tcp::socket socket)
{
   // _refusing limits the log line to once per run of refusals. The next admitted connection
   // clears it.
   if (_open.Count() >= _maxConnections) {
      if (!_refusing) {
         Basalt::Service::LogInternal(_logger.Get(), 4,
                                      "Port %1 has %2 connections open, its limit: new connections are closed at once "
                                      "until one ends",
                                      std::to_string(_port), std::to_string(_maxConnections));
      }
      _refusing = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
   }
   _refusing = false;
   // Answers go out whole at once: the last piece of one held back until the client acknowledges
   // the rest costs a delayed ACK.
   boost::system::error_code ignored;
   socket.set_option(asio::ip::tcp::no_delay(true), ignored);
   _onAccept(beast::tcp_stream(std::move(socket)));
}

void Listener::Pause(const boost::system::error_code& error)
{
   _pause = _failedAccepts == 0 ? FirstPause : std::min(_pause * 2, LongestPause);
   // Only the first failure of a run is logged. The count then feeds the recovery message in
   // Accepted.
   if (_failedAccepts++ == 0) {
      Basalt::Service::LogInternal(_logger.Get(), 3, "Cannot accept connections on port %1: %2; retrying after pauses",
                                   std::to_string(_port), error.message());
   }
   const int64_t delayMicros = std::chrono::duration_cast<std::chrono::microseconds>(_pause).count();
   // After the delay the pool posts back onto the acceptor's strand, so Accept and the failure
   // state stay on that strand. The is_open test skips accepting if Stop closed the acceptor in
   // between. The scheduled item in _retry is what Stop cancels.
   Basalt::System::GetThreadPool()->ScheduleWork(
      [self = shared_from_this()] {
         asio::post(self->_acceptor->get_executor(), [self] {
            if (self->_acceptor->is_open()) {
               self->Accept();
            }
         });
      },
      delayMicros, _retry);
}

// Does nothing if Start never made an acceptor. Otherwise it blocks until the close has run on the
// strand, so the lambda's reference to the promise on this stack lives long enough.
void Listener::Stop()
{
   if (_acceptor) {
      std::promise<void> closed;
      asio::dispatch(_acceptor->get_executor(), [this, &closed] {
         boost::system::error_code ignored;
         _acceptor->close(ignored);
         if (_retry) {
            // The pending retry holds the listener; it would find the acceptor closed anyway.
            _retry->Cancel();
            _retry.Reset();
         }
         closed.set_value();
      });
      closed.get_future().wait();
   }
}

// Adding a connection already present keeps the first closer, as emplace does not overwrite.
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

// The closers are copied under the lock and run outside it, so a closer that calls Remove does not
// block on _mutex. Connections added after the copy are not waited for.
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
   // With no closers nothing would ever set the promise, so it returns at once. Otherwise the
   // callback that takes the count from 1 to 0 is the last, and it fulfils the promise.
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
