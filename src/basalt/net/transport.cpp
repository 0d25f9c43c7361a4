/*
 * Provides shared network helpers and the asynchronous opening of one HTTP connection. The Net
 * helpers turn on TCP keepalive, map Asio, Beast and OpenSSL errors to the library's exceptions by
 * stage, detect the event thread and read positive settings. Opening takes one connection through
 * resolve, connect, an optional CONNECT tunnel through a proxy and an optional TLS handshake with
 * certificate checks. Each step is started from the previous step's completion on the stream's
 * strand. The Opening ends by passing either the stream or an exception to its handler. AsyncOpen
 * starts it, and each pending completion holds a shared reference that keeps the Opening alive
 * until then.
 */
#include "transport.h"

#include <basalt/application.h>
#include <basalt/config.h>

#include <boost/asio/strand.hpp>

#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>

namespace Basalt::Net {

namespace {

namespace http = beast::http;

// The error number a system error carries; 0 for Asio's and Beast's own conditions.
int ErrorNumber(const boost::system::error_code& error)
{
   return error.category() == boost::system::system_category() ? error.value() : 0;
}

bool IsClosedByPeer(const boost::system::error_code& error)
{
   // These errors mean the peer closed, reset or truncated the connection, at the TCP, HTTP or TLS
   // layer.
   return error == asio::error::eof || error == asio::error::connection_reset ||
          error == asio::error::broken_pipe || error == asio::error::connection_aborted ||
          error == asio::error::not_connected || error == http::error::end_of_stream ||
          error == http::error::partial_message || error == asio::ssl::error::stream_truncated;
}

} // namespace

bool Stream::IsStale()
{
   // With a zero timeout, poll only samples the socket. An idle pooled connection should have
   // nothing to read, so readable data, a hang-up, an error event or a failed poll (-1) all count
   // as stale.
   pollfd entry{Tcp().socket().native_handle(), POLLIN, 0};
   return ::poll(&entry, 1, 0) != 0;
}

beast::tcp_stream MakeTcpStream()
{
   // Each stream gets its own strand on the shared I/O context, so its handlers are serialized.
   return beast::tcp_stream(asio::make_strand(System::GetIoContext()));
}

void EnableKeepAlive(asio::ip::tcp::socket& socket)
{
   // A socket that refuses an option still works; it only notices a dead peer later.
   boost::system::error_code ignored;
   // keep_alive turns probing on, and the loop sets its idle time, probe interval and probe count.
   // setsockopt results are not checked.
   socket.set_option(asio::socket_base::keep_alive(true), ignored);
   const int fd = socket.native_handle();
   for (const auto& [option, value] : {std::pair{TCP_KEEPIDLE, KeepAliveIdleSeconds},
                                       std::pair{TCP_KEEPINTVL, KeepAliveIntervalSeconds},
                                       std::pair{TCP_KEEPCNT, KeepAliveProbes}}) {
      ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
   }
}

std::exception_ptr ToException(const boost::system::error_code& error, Stage stage, const std::string& where)
{
   const std::string text = error.message();
   const int number = ErrorNumber(error);
   // Timeouts and client aborts are recognized before the stage, so they map the same way at every
   // step.
   if (error == beast::error::timeout || error == asio::error::timed_out) {
      return std::make_exception_ptr(SocketTimeoutException("Timed out on " + where, ETIMEDOUT));
   }
   if (error == asio::error::operation_aborted) {
      return std::make_exception_ptr(CanceledException("Connection to " + where + " closed by the client"));
   }
   switch (stage) {
   case Stage::Resolve:
      // A resolve failure keeps error.value() even when it is not an errno, unlike the other
      // cases, which use number.
      return std::make_exception_ptr(HostNotFoundException("Cannot resolve " + where + ": " + text, error.value()));
   case Stage::Connect:
      return std::make_exception_ptr(ConnectException("Cannot connect to " + where + ": " + text, number));
   // During the handshake, only a peer close or a TLS-category error becomes an SSLException.
   // Other errors fall through to the generic mapping below.
   case Stage::Handshake:
      if (!IsClosedByPeer(error) && error.category() != asio::error::get_ssl_category() &&
          error.category() != asio::ssl::error::get_stream_category()) {
         break;
      }
      return std::make_exception_ptr(Ssl::SSLException("TLS handshake with " + where + " failed: " + text, number));
   case Stage::Tunnel:
   case Stage::Exchange:
      break;
   }
   // A peer close in the tunnel or exchange stage becomes ConnectionClosedException, before any
   // category checks.
   if (IsClosedByPeer(error)) {
      return std::make_exception_ptr(ConnectionClosedException("Connection to " + where + " closed: " + text, number));
   }
   if (error.category() == asio::error::get_ssl_category()) {
      return std::make_exception_ptr(Ssl::SSLException("TLS failure on " + where + ": " + text, number));
   }
   // Errors in Beast's HTTP category mean the answer could not be parsed as HTTP.
   if (error.category() == make_error_code(http::error::bad_version).category()) {
      return std::make_exception_ptr(Http::HttpException("Not an HTTP answer from " + where + ": " + text, 0));
   }
   return std::make_exception_ptr(SocketException("Connection to " + where + " failed: " + text, number));
}

bool OnEventThread()
{
   // This is true on any thread that is currently running the shared io_context.
   return System::GetIoContext().get_executor().running_in_this_thread();
}

void CheckMayBlock(const char* operation)
{
   // A blocking wait on an event thread could stall the completions it waits for, so the call is
   // refused there.
   if (OnEventThread()) {
      throw WrongThreadException(std::string(operation) + " would block an event service thread");
   }
}

std::string OneLineSubject(X509* certificate)
{
   // Clearing ASN1_STRFLGS_ESC_MSB prints bytes above 0x7F as they are, so UTF-8 names are not
   // escaped.
   constexpr unsigned long flags = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
   std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
   X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, flags);
   char* data = nullptr;
   const long length = BIO_get_mem_data(bio.get(), &data);
   // A memory BIO's data is not NUL-terminated, so the length is passed explicitly.
   return std::string(data, static_cast<size_t>(length));
}

int64_t PositiveSetting(const std::string& path, int64_t fallback)
{
   int64_t value = fallback;
   Ref<Service::Config> config;
   Service::GetApp()->GetConfig(config);
   Ref<Service::Config::View> view;
   config->GetView(view);
   // GetLong leaves value unchanged unless it stores a number.
   try {
      view->GetLong(path, value);
   } catch (const InvalidArgumentException&) {
      // A setting that is not a number leaves the default.
   }
   // Zero and negative settings give fallback as well. For example, -5 gives 30000 for
   // "http/connectTimeoutMs".
   return value > 0 ? value : fallback;
}

} // namespace Basalt::Net

namespace Basalt::Http {

namespace {

namespace http = beast::http;
using Net::Stage;

// One connection being opened; the steps run in order on the stream's strand.
struct Opening : std::enable_shared_from_this<Opening> {
   // endpoint is const, and the const_cast lets the Ref member hold it. stream is declared before
   // resolver, so it exists when resolver takes its executor, and both share one strand.
   Opening(const Endpoint& endpoint, std::chrono::milliseconds limit, OpenHandler done)
      : endpoint(&const_cast<Endpoint&>(endpoint)),
        where(endpoint._host + ":" + std::to_string(endpoint._port)),
        limit(limit),
        stream(std::make_unique<Net::Stream>(Net::MakeTcpStream())),
        resolver(stream->get_executor()),
        done(std::move(done))
   {}

   void Start()
   {
      // Each completion captures self, which keeps this Opening alive while an operation is
      // pending.
      auto self = shared_from_this();
      resolver.async_resolve(endpoint->_host, std::to_string(endpoint->_port),
                             [self](const boost::system::error_code& error, asio::ip::tcp::resolver::results_type results) {
                                if (error) {
                                   return self->Fail(error, Stage::Resolve);
                                }
                                self->Connect(results);
                             });
   }

   void Connect(const asio::ip::tcp::resolver::results_type& results)
   {
      auto self = shared_from_this();
      // The deadline stays on the TCP stream until Succeed clears it. So the tunnel exchange and
      // TLS handshake run under the same limit as the connect.
      stream->Tcp().expires_after(limit);
      stream->Tcp().async_connect(results, [self](const boost::system::error_code& error, const auto&) {
         if (error) {
            return self->Fail(error, Stage::Connect);
         }
         self->stream->Tcp().socket().set_option(asio::ip::tcp::no_delay(true));
         Net::EnableKeepAlive(self->stream->Tcp().socket());
         // A tunnel is asked for first, and TLS then runs through it. An endpoint with neither
         // tunnel nor TLS is finished here.
         if (!self->endpoint->_tunnelTarget.empty()) {
            self->AskForTunnel();
         } else if (self->endpoint->_ssl) {
            self->Handshake();
         } else {
            self->Succeed();
         }
      });
   }

   void AskForTunnel()
   {
      auto self = shared_from_this();
      // The request uses CONNECT to the target, with HTTP version 11 (1.1). The Host header below
      // repeats the target.
      connect = std::make_unique<http::request<http::empty_body>>(http::verb::connect, endpoint->_tunnelTarget, 11);
      connect->set(http::field::host, endpoint->_tunnelTarget);
      http::async_write(stream->Tcp(), *connect, [self](const boost::system::error_code& error, size_t) {
         if (error) {
            return self->Fail(error, Stage::Tunnel);
         }
         self->ReadTunnelAnswer();
      });
   }

   void ReadTunnelAnswer()
   {
      auto self = shared_from_this();
      parser = std::make_unique<http::response_parser<http::empty_body>>();
      parser->skip(true); // the answer to CONNECT has no body: what follows belongs to the tunnel
      http::async_read_header(stream->Tcp(), buffer, *parser, [self](const boost::system::error_code& error, size_t) {
         if (error) {
            return self->Fail(error, Stage::Tunnel);
         }
         const auto& answer = self->parser->get();
         // Only a 200 answer opens the tunnel. Any other status is reported with its code and
         // reason.
         if (answer.result_int() != HTTP_OK) {
            return self->Finish(std::make_exception_ptr(HttpException(
               "Proxy " + self->where + " refused the tunnel to " + self->endpoint->_tunnelTarget + ": " +
                  std::to_string(answer.result_int()) + " " + std::string(answer.reason()),
               static_cast<int>(answer.result_int()))));
         }
         // The handshake reads from the socket, not from this buffer, so bytes read past the
         // header would be lost to TLS.
         if (self->buffer.size() != 0) {
            return self->Finish(std::make_exception_ptr(
               HttpException("Proxy " + self->where + " sent data before the tunnel was open", 0)));
         }
         self->Handshake();
      });
   }

   // The host name that the certificate must name and that TLS announces: the target's host
   // through a tunnel to host:port, none through a tunnel to a path.
   std::string ServerName() const
   {
      const std::string& target = endpoint->_tunnelTarget;
      if (target.empty()) {
         return endpoint->_host;
      }
      if (target[0] == '/') {
         return std::string();
      }
      // For example, "example.com:443" gives "example.com". A target without ':' is returned
      // whole.
      return target.substr(0, target.rfind(':'));
   }

   void Handshake()
   {
      stream->StartTls(Ssl::NativeContext(*endpoint->_ssl));
      SSL* ssl = stream->Tls().native_handle();
      const std::string serverName = ServerName();
      boost::system::error_code notAddress;
      // IP literals get no SNI name, and an empty name gets none either.
      asio::ip::make_address(serverName, notAddress);
      if (!serverName.empty() && notAddress) {
         SSL_set_tlsext_host_name(ssl, serverName.c_str());
      }
      // verify_peer makes OpenSSL consult Verify for every certificate in the chain and fail the
      // handshake when it returns false.
      stream->Tls().set_verify_mode(asio::ssl::verify_peer);
      // Called only during the handshake, whose completion keeps this alive; a reference from the
      // stream back to its opening would keep both for good.
      stream->Tls().set_verify_callback([this, serverName](bool preverified, asio::ssl::verify_context& context) {
         return Verify(preverified, context, serverName);
      });
      auto self = shared_from_this();
      stream->Tls().async_handshake(asio::ssl::stream_base::client, [self](const boost::system::error_code& error) {
         if (error) {
            return self->FailHandshake(error);
         }
         self->Succeed();
      });
   }

   bool Verify(bool preverified, asio::ssl::verify_context& context, const std::string& serverName)
   {
      X509_STORE_CTX* store = context.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) > 0) {
         // The chain is judged at the peer's own certificate: by its thumbprint, or by the CA
         // check's verdict that OpenSSL carries down to it.
         return endpoint->_thumbprint.empty() ? preverified : true;
      }
      // Ssl::Thumbprint picks SHA-256 when the expected thumbprint has SHA-256 length, and SHA-1
      // otherwise, so the two strings are comparable.
      peerThumbprint = Ssl::Thumbprint(X509_STORE_CTX_get_current_cert(store), endpoint->_thumbprint);
      bool accepted = false;
      if (!endpoint->_thumbprint.empty()) {
         // A pinned thumbprint overrides both the CA verdict and the host-name check.
         accepted = peerThumbprint == endpoint->_thumbprint;
      } else if (endpoint->_verifyHostName && !serverName.empty()) {
         // rfc2818_verification requires the CA verdict and also a certificate that names
         // serverName.
         accepted = asio::ssl::rfc2818_verification(serverName)(preverified, context);
      } else {
         // With the host check disabled, or with no name through a tunnel to a path, only the CA
         // verdict counts.
         accepted = preverified;
      }
      // refused stays true once any certificate is rejected. FailHandshake uses it to tell a
      // certificate rejection from other handshake errors.
      refused = refused || !accepted;
      return accepted;
   }

   void FailHandshake(const boost::system::error_code& error)
   {
      // A handshake error without a rejection is a transport or protocol failure, so it is mapped
      // by stage.
      if (!refused) {
         return Fail(error, Stage::Handshake);
      }
      std::string message;
      if (!endpoint->_thumbprint.empty()) {
         message = "Certificate thumbprint mismatch for " + where + ": expected " + endpoint->_thumbprint + ", got " +
                   peerThumbprint;
      } else {
         // When refused is set but the verify result is X509_V_OK, the chain passed and only the
         // host-name check failed.
         const long result = SSL_get_verify_result(stream->Tls().native_handle());
         message = "Certificate of " + where + " is not trusted: " +
                   (result != X509_V_OK ? X509_verify_cert_error_string(result) : "it does not name the host");
         // A CA bundle that could not be read is named, since it explains why no chain can be
         // trusted.
         if (const std::string& bundleError = Ssl::CaBundleError(*endpoint->_ssl); !bundleError.empty()) {
            message += " (" + bundleError + ")";
         }
      }
      Finish(std::make_exception_ptr(Ssl::PeerVerificationException(message, endpoint->_thumbprint, peerThumbprint)));
   }

   void Succeed()
   {
      // The connect deadline is cleared so later reads and writes on the stream are not cut off by
      // it.
      stream->Tcp().expires_never();
      // The handler is moved out before it runs, so the Opening no longer holds it during or after
      // the call.
      auto handler = std::move(done);
      handler(nullptr, std::move(stream));
   }

   void Fail(const boost::system::error_code& error, Stage stage) { Finish(Net::ToException(error, stage, where)); }

   void Finish(std::exception_ptr error)
   {
      // The stream is closed before the error is reported, so a failed opening leaves no open
      // socket.
      stream->Close();
      auto handler = std::move(done);
      handler(std::move(error), nullptr);
   }

   const Ref<Endpoint> endpoint;
   const std::string where;
   const std::chrono::milliseconds limit;
   std::unique_ptr<Net::Stream> stream;
   // The resolver is constructed on the stream's executor, so its completion runs on the same
   // strand as the other steps.
   asio::ip::tcp::resolver resolver;
   OpenHandler done;
   // The CONNECT request and its parser are members because the asynchronous write and read refer
   // to them until they complete.
   std::unique_ptr<http::request<http::empty_body>> connect;
   std::unique_ptr<http::response_parser<http::empty_body>> parser;
   beast::flat_buffer buffer;
   // This is the thumbprint of the peer's own certificate, kept for the mismatch message.
   std::string peerThumbprint;
   bool refused = false;
};

} // namespace

std::string Endpoint::ToString() const
{
   std::string text = (_ssl ? "ssl://" : "tcp://") + _host + ":" + std::to_string(_port);
   if (!_tunnelTarget.empty()) {
      text += " via CONNECT " + _tunnelTarget;
   }
   return text;
}

void AsyncOpen(const Endpoint& endpoint, std::chrono::milliseconds limit, OpenHandler done)
{
   auto opening = std::make_shared<Opening>(endpoint, limit, std::move(done));
   // dispatch runs Start on the stream's strand, so every step of the opening runs there.
   asio::dispatch(opening->stream->get_executor(), [opening] { opening->Start(); });
}

std::chrono::milliseconds ConnectLimit()
{
   // The default is 30000 ms. A zero, negative or non-numeric setting also gives 30000.
   return std::chrono::milliseconds(Net::PositiveSetting("http/connectTimeoutMs", 30000));
}

} // namespace Basalt::Http
