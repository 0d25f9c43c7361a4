#pragma once
// The runtime's transport over Asio, Beast and OpenSSL, private to the libraries: byte streams
// over TCP with or without TLS, the opening of a connection as a specification says (resolve,
// connect, CONNECT tunnel, TLS handshake with peer verification), and the user agent's exchanges.

#include <basalt/asioContext.h>
#include <basalt/http.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace Basalt::Net {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A byte stream over TCP with TLS on it or not, usable by Beast's HTTP operations. Every
// operation on one stream runs on its own strand (get_executor()).
class Stream {
public:
   using executor_type = beast::tcp_stream::executor_type;
   using TlsStream = beast::ssl_stream<beast::tcp_stream>;

   explicit Stream(beast::tcp_stream tcp) : _tcp(std::move(tcp)) {}

   executor_type get_executor() { return Tcp().get_executor(); }
   beast::tcp_stream& Tcp() { return _tls ? beast::get_lowest_layer(*_tls) : *_tcp; }
   bool IsTls() const { return _tls.has_value(); }
   TlsStream& Tls() { return *_tls; }
   // Puts TLS on the TCP stream; the handshake is the caller's.
   void StartTls(asio::ssl::context& context)
   {
      _tls.emplace(std::move(*_tcp), context);
      _tcp.reset();
   }

   template <typename Buffers, typename Handler>
   void async_read_some(const Buffers& buffers, Handler&& handler)
   {
      if (_tls) {
         _tls->async_read_some(buffers, std::forward<Handler>(handler));
      } else {
         _tcp->async_read_some(buffers, std::forward<Handler>(handler));
      }
   }
   template <typename Buffers, typename Handler>
   void async_write_some(const Buffers& buffers, Handler&& handler)
   {
      if (_tls) {
         _tls->async_write_some(buffers, std::forward<Handler>(handler));
      } else {
         _tcp->async_write_some(buffers, std::forward<Handler>(handler));
      }
   }

   // Closes the socket; pending operations end with operation_aborted. Call on the strand.
   void Close()
   {
      boost::system::error_code ignored;
      Tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      Tcp().close();
   }
   // Whether the peer closed, or sent something, while the stream lay idle: such a stream is not
   // reused.
   bool IsStale();

private:
   std::optional<beast::tcp_stream> _tcp;
   std::optional<TlsStream> _tls;
};

// A new TCP stream on a strand of its own, on the event service.
beast::tcp_stream MakeTcpStream();

// Probes a connected client socket while it is idle, so that a peer gone without a word (a
// half-open link: its host died, a firewall forgot the connection) shows as a failed read after
// about KeepAliveIdle + KeepAliveProbes * KeepAliveInterval instead of never.
constexpr int KeepAliveIdleSeconds = 30;
constexpr int KeepAliveIntervalSeconds = 10;
constexpr int KeepAliveProbes = 6;
void EnableKeepAlive(asio::ip::tcp::socket& socket);

// Where a failure happened decides its exception type (see net.h).
enum class Stage { Resolve, Connect, Tunnel, Handshake, Exchange };
// The exception for a failed operation on the connection described by where ("h:p").
std::exception_ptr ToException(const boost::system::error_code& error, Stage stage, const std::string& where);

// The setting at path when it reads as a positive number, else fallback.
int64_t PositiveSetting(const std::string& path, int64_t fallback);

// Whether the calling thread is one of the event service's (blocking there would stall it).
bool OnEventThread();
// Throws Basalt::WrongThreadException on an event thread.
void CheckMayBlock(const char* operation);

// Hands one outcome from a completion to a thread that waits for it. The error moves across
// without a copy left behind, so the waiting thread holds the only reference to it (a copy kept
// by the completing thread would be released there, behind the waiter's back).
template <typename T>
class Handoff {
public:
   void Set(std::exception_ptr error, T value)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _error = std::move(error);
      _value = std::move(value);
      _done = true;
      _changed.notify_all();
   }
   // Waits; rethrows the error.
   T Get()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [this] { return _done; });
      if (_error) {
         std::rethrow_exception(std::exchange(_error, nullptr));
      }
      return std::move(_value);
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _done = false;
   std::exception_ptr _error;
   T _value{};
};

// The one-line subject of a certificate, as Dr::Crypto::ExtractOneLineSubjectName writes it.
std::string OneLineSubject(X509* certificate);

} // namespace Basalt::Net

namespace Basalt::Ssl {

// The OpenSSL context behind an SSLContext.
boost::asio::ssl::context& NativeContext(SSLContext& context);
// An error text for a CA bundle that could not be loaded, or empty.
const std::string& CaBundleError(SSLContext& context);
// The certificate's thumbprint in the form and digest of like, a normalized thumbprint (SHA-256
// for one of that length, else SHA-1).
std::string Thumbprint(X509* certificate, const std::string& like);
// Makes a server context: TLS 1.2 and newer, the store's key and certificate, no session tickets
// (an idle persistent connection must stay silent).
std::unique_ptr<boost::asio::ssl::context> MakeServerContext(const Crypto::KeyStore& identity);

} // namespace Basalt::Ssl

namespace Basalt::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The one implementation of ConnectionSpec.
class Endpoint : public ConnectionSpec, public ObjectImpl {
public:
   Endpoint(std::string host, int port) : _host(std::move(host)), _port(port) {}

   const std::string& GetHost() const override { return _host; }
   int GetPort() const override { return _port; }
   std::string ToString() const override;

   std::string _host;
   int _port;
   Ref<Ssl::SSLContext> _ssl; // null for plain TCP
   bool _verifyHostName = false;
   std::string _thumbprint; // normalised; empty for the CA bundle
   std::string _tunnelTarget; // empty without a tunnel
};

using OpenHandler = std::function<void(std::exception_ptr error, std::unique_ptr<Net::Stream> stream)>;
// Opens a connection as endpoint says; done runs once, on the stream's strand.
void AsyncOpen(const Endpoint& endpoint, std::chrono::milliseconds limit, OpenHandler done);

struct Request {
   beast::http::verb method = beast::http::verb::get;
   std::string target;
   std::string contentType;
   std::string soapAction; // sent as SOAPAction when not empty
   std::string body;
};
using ExchangeHandler = std::function<void(std::exception_ptr error, Response response)>;

class UserAgentImpl : public UserAgent, public ObjectImpl {
public:
   explicit UserAgentImpl(Endpoint* endpoint);
   ~UserAgentImpl() override;

   ConnectionSpec* GetConnectionSpec() const override { return _endpoint.Get(); }
   void Get(const std::string& path, Response& response) override;
   void Close() override;

   // Sends request on an idle connection or a new one; done runs once, on an event thread. limit
   // bounds the wait for the whole answer (none: no limit).
   void AsyncExchange(Request request, std::optional<std::chrono::microseconds> limit, ExchangeHandler done);
   // Blocking form; throws what AsyncExchange reports.
   Response Exchange(Request request, std::optional<std::chrono::microseconds> limit);

private:
   struct Connection;
   struct Call;
   std::shared_ptr<Connection> TakeIdle();
   void Send(const std::shared_ptr<Call>& call);
   void Finish(const std::shared_ptr<Call>& call, std::exception_ptr error);
   void KeepCookies(const beast::http::response<beast::http::string_body>& response);
   std::string CookieHeader();

   const Ref<Endpoint> _endpoint;
   std::mutex _mutex;
   bool _closed = false;
   std::vector<std::shared_ptr<Connection>> _idle;
   std::vector<std::shared_ptr<Connection>> _busy;
   std::map<std::string, std::string> _cookies;
};

} // namespace Basalt::Http
