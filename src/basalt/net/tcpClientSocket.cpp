/*
 * Gives a blocking TCP client socket on top of Asio. Each call posts its asynchronous operation to
 * a strand on the shared I/O context and waits on a condition variable until the operation
 * completes. Run holds that pattern. An Outcome shared between the waiting caller and the
 * completion records the error and byte count. On timeout, Run cancels the socket and still waits
 * for the completion. Connect resolves and then connects under the configured connect limit.
 * Write, Read and ReadPeerCertificate use the connected socket, and failures become Net exceptions
 * carrying an errno where one exists.
 */
#include <basalt/tcpClientSocket.h>

#include "transport.h"

#include <basalt/asioContext.h>
#include <basalt/clock.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <openssl/x509.h>

#include <arpa/inet.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Basalt::System {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

int ErrorNumber(const error_code& error)
{
   // Errors from other categories, such as Asio's misc errors, report 0 because their values are
   // not errno numbers.
   return error.category() == boost::system::system_category() ? error.value() : 0;
}

// The outcome of one asynchronous operation, shared with its completion so that a completion that
// comes late finds it alive.
struct Outcome {
   std::mutex mutex;
   std::condition_variable done;
   bool finished = false;
   error_code error;
   size_t bytes = 0;

   // The result is set under the mutex before waking waiters, so a waiter that sees finished also
   // sees the error and byte count.
   void Finish(const error_code& e, size_t n)
   {
      std::lock_guard<std::mutex> lock(mutex);
      error = e;
      bytes = n;
      finished = true;
      done.notify_all();
   }
};

class TCPClientSocketImpl : public TCPClientSocket, public ObjectImpl {
public:
   // The socket takes the strand as its executor, so its handlers and the cancel posted by Run
   // never run at the same time.
   TCPClientSocketImpl() : _strand(asio::make_strand(GetIoContext())), _socket(_strand) {}
   ~TCPClientSocketImpl() override { Close(); }

   void Connect(const std::string& host, int port) override
   {
      // The "host:port" text is kept for the messages of later failures.
      _where = host + ":" + std::to_string(port);
      asio::ip::tcp::resolver resolver(_strand);
      auto outcome = Run(NoLimit, [&](auto done) {
         // Capturing locals by reference relies on Run returning only after this completion has
         // run.
         resolver.async_resolve(host, std::to_string(port), [&, done](const error_code& error, auto results) {
            if (error) {
               done(error, 0);
               return;
            }
            _resolved = results;
            done(error, 0);
         });
      });
      if (outcome->error) {
         // Resolve failures pass the raw error value, even when it is not an errno.
         throw Net::HostNotFoundException("Cannot resolve " + _where + ": " + outcome->error.message(),
                                          outcome->error.value());
      }
      // A peer that never answers is given up on when opening a connection may take no longer.
      const int64_t limit = std::chrono::duration_cast<std::chrono::microseconds>(Http::ConnectLimit()).count();
      outcome = Run(limit, [&](auto done) {
         // async_connect tries each resolved address in turn and stops at the first that connects.
         asio::async_connect(_socket, _resolved,
                             [done](const error_code& error, const auto&) { done(error, 0); });
      });
      if (outcome->error) {
         throw Net::ConnectException("Cannot connect to " + _where + ": " + outcome->error.message(),
                                     ErrorNumber(outcome->error));
      }
      Net::EnableKeepAlive(_socket);
   }

   void Write(const std::string& data) override
   {
      // async_write finishes only when all of the data is written or an error occurs. The buffer
      // refers to data, which outlives the wait.
      auto outcome = Run(NoLimit, [&](auto done) { asio::async_write(_socket, asio::buffer(data), done); });
      if (outcome->error) {
         throw Net::SocketException("Cannot write to " + _where + ": " + outcome->error.message(),
                                    ErrorNumber(outcome->error));
      }
   }

   size_t Read(char* buffer, size_t size, int64_t timeoutMicros) override
   {
      // async_read_some completes as soon as at least one byte arrives, up to size bytes.
      auto outcome =
         Run(timeoutMicros, [&](auto done) { _socket.async_read_some(asio::buffer(buffer, size), done); });
      // An orderly close by the peer reads as 0 bytes instead of an exception.
      if (outcome->error == asio::error::eof) {
         return 0;
      }
      CheckTransfer(*outcome, "read from");
      return outcome->bytes;
   }

   void ReadPeerCertificate(const std::string& serverName, int64_t timeoutMicros,
                            Crypto::Bytes& certificate) override
   {
      // With verify_none, any certificate completes the handshake, because only its bytes are read
      // here.
      asio::ssl::context context(asio::ssl::context::tls_client);
      context.set_verify_mode(asio::ssl::verify_none);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(_socket, context);
      // IP literals are not sent as the SNI server name.
      if (IsHostName(serverName)) {
         SSL_set_tlsext_host_name(tls.native_handle(), serverName.c_str());
      }
      auto outcome = Run(timeoutMicros, [&](auto done) {
         tls.async_handshake(asio::ssl::stream_base::client, [done](const error_code& error) { done(error, 0); });
      });
      CheckTransfer(*outcome, "complete a TLS handshake with");
      certificate.clear();
      // The get1 call adds a reference, which X509_free below drops.
      X509* peer = SSL_get1_peer_certificate(tls.native_handle());
      if (peer != nullptr) {
         // The first i2d_X509 call only measures the length. The second writes into the sized
         // buffer and advances out.
         const int length = i2d_X509(peer, nullptr);
         certificate.resize(length > 0 ? static_cast<size_t>(length) : 0);
         unsigned char* out = certificate.data();
         i2d_X509(peer, &out);
         X509_free(peer);
      }
      // The TLS session lives in the local stream, which ends here, so the socket is closed rather
      // than left mid-session.
      Close();
   }

   // Every operation has ended when its caller returns, so nothing runs on the socket now.
   void Close() override
   {
      // Errors are ignored so Close can run more than once and from the destructor, even on a
      // socket that never connected.
      error_code ignored;
      _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      _socket.close(ignored);
   }

private:
   // Passed as timeoutMicros, NoLimit makes Run wait without a deadline.
   static constexpr int64_t NoLimit = -1;

   static bool IsHostName(const std::string& name)
   {
      error_code error;
      asio::ip::make_address(name, error);
      return !name.empty() && error;
   }

   // Starts an operation on the strand and waits for it, at most timeoutMicros on the process
   // clock (NoLimit: as long as it takes). An operation that runs out of time is cancelled and
   // reported as timed out.
   template <typename Start>
   std::shared_ptr<Outcome> Run(int64_t timeoutMicros, Start start)
   {
      auto outcome = std::make_shared<Outcome>();
      auto done = [outcome](const error_code& error, size_t bytes) { outcome->Finish(error, bytes); };
      // start is captured by reference. That holds because Run cannot return before start has run
      // and its completion has finished.
      asio::post(_strand, [&start, done] { start(done); });
      std::unique_lock<std::mutex> lock(outcome->mutex);
      if (timeoutMicros != NoLimit) {
         Clock* clock = GetClock();
         const int64_t deadline = clock->NowMicros() + timeoutMicros;
         // The loop re-checks after early or spurious wakeups and stops once the clock passes the
         // deadline.
         while (!outcome->finished && clock->NowMicros() < deadline) {
            clock->WaitUntil(outcome->done, lock, deadline);
         }
         if (!outcome->finished) {
            // The cancel goes through the strand so it does not touch the socket while a handler
            // of this socket runs.
            asio::post(_strand, [this] {
               error_code ignored;
               _socket.cancel(ignored);
            });
            // Waiting for the aborted completion keeps any handler from touching locals after Run
            // returns.
            outcome->done.wait(lock, [&] { return outcome->finished; });
            // Only an abort is turned into a timeout. An operation that finished on its own before
            // the cancel ran keeps its real result.
            if (outcome->error == asio::error::operation_aborted) {
               outcome->error = asio::error::timed_out;
            }
         }
      }
      // This returns at once when the outcome has already finished, and waits fully in the NoLimit
      // case.
      outcome->done.wait(lock, [&] { return outcome->finished; });
      return outcome;
   }

   void CheckTransfer(const Outcome& outcome, const char* what) const
   {
      if (outcome.error == asio::error::timed_out) {
         // Timeouts carry ETIMEDOUT because the Asio error used for them is not a system error.
         throw Net::SocketTimeoutException(std::string("Timed out trying to ") + what + " " + _where, ETIMEDOUT);
      }
      if (outcome.error) {
         throw Net::SocketException(std::string("Cannot ") + what + " " + _where + ": " + outcome.error.message(),
                                    ErrorNumber(outcome.error));
      }
   }

   // _strand is declared before _socket, so it is constructed first; the socket's constructor
   // needs it.
   Strand _strand;
   asio::ip::tcp::socket _socket;
   asio::ip::tcp::resolver::results_type _resolved;
   std::string _where;
};

} // namespace

// The returned socket is unconnected, so Connect must run before Write, Read or
// ReadPeerCertificate.
void CreateTCPClientSocket(Ref<TCPClientSocket>& out)
{
   out = new TCPClientSocketImpl;
}

} // namespace Basalt::System
