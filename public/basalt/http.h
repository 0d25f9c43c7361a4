#pragma once
// HTTP/1.1 client pieces: where to connect (connection specifications), a user agent that keeps
// persistent connections and the session cookie, URLs.
//
// Transport failures are thrown as the Basalt::Net exceptions (net.h) and Basalt::Ssl exceptions
// (ssl.h); an HTTP answer that cannot be read, or a proxy that refuses a tunnel, as HttpException.

#include <basalt/exception.h>
#include <basalt/net.h>
#include <basalt/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Basalt::Http {

class ConnectionSpec : public virtual Object {
public:
   // The host and port that the TCP connection is opened to (the proxy's for a tunnel).
   virtual const std::string& GetHost() const = 0;
   virtual int GetPort() const = 0;
   // "tcp://h:p", "ssl://h:p" or "ssl://h:p via CONNECT <target>".
   std::string ToString() const override = 0;
};

// Plain TCP to host:port.
void CreateTCPConnectionSpec(const std::string& host, int port, Ref<ConnectionSpec>& out);

// The time allowed to connect, tunnel and handshake: setting "http.connectTimeoutMs" (30 s when
// unset or not a positive number).
std::chrono::milliseconds ConnectLimit();
// TLS over a TCP specification. thumbprint (any case, separators optional) pins the server's
// certificate; when empty the certificate must chain to the CA bundle, and with verifyHostName it
// must also name the host.
void CreateSSLConnectionSpec(ConnectionSpec* tcp, Ssl::SSLContext* context, bool verifyHostName,
                             const std::string& thumbprint, Ref<ConnectionSpec>& out);
// TLS inside an HTTP CONNECT tunnel: a TCP connection to the proxy, "CONNECT <target> HTTP/1.1",
// and on "200" TLS with the server behind it. target is a path ("/sdkTunnel") or "host:port".
// When verifying against the CA bundle, the host name checked is target's host, if it has one.
void CreateTunneledSSLConnectionSpec(const std::string& proxyHost, int proxyPort, const std::string& target,
                                     Ssl::SSLContext* context, bool verifyHostName, const std::string& thumbprint,
                                     Ref<ConnectionSpec>& out);

// HTTP status codes the runtime names.
enum ResponseCode {
   HTTP_OK = 200,
   HTTP_MOVED_PERMANENTLY = 301,
   HTTP_BAD_REQUEST = 400,
   HTTP_NOT_FOUND = 404,
   HTTP_METHOD_NOT_ALLOWED = 405,
   HTTP_INTERNAL_SERVER_ERROR = 500,
   HTTP_NOT_IMPLEMENTED = 501,
   HTTP_SERVICE_UNAVAILABLE = 503,
};

struct Response {
   int status = 0;
   std::string contentType;
   std::string body;
};

// An answer that is not HTTP, or a status the caller cannot go on with (a refused tunnel).
class HttpException : public IOException {
public:
   HttpException(std::string message, int status, const char* file = nullptr, int line = 0)
      : IOException(std::move(message), file, line), _status(status)
   {}
   // 0 when the answer was not HTTP at all.
   int GetStatus() const { return _status; }

private:
   int _status;
};

class UserAgent : public virtual Object {
public:
   virtual ConnectionSpec* GetConnectionSpec() const = 0;
   // GET path; any status is returned. Blocks; must not be called on an event service thread
   // (Basalt::WrongThreadException).
   virtual void Get(const std::string& path, Response& response) = 0;
   // Closes every connection; calls in progress fail with Basalt::CanceledException, later ones
   // with Basalt::InvalidStateException.
   virtual void Close() = 0;
};

// Connections are opened on demand and kept for reuse; the cookies the server sets are kept and
// sent back.
void CreateHttpUserAgent(ConnectionSpec* spec, Ref<UserAgent>& out);

// Splits "http[s]://host[:port][/path]": isSSL for https, port -1 when none is given, path with
// its leading "/" (empty when the URL has none). "[v6]" hosts lose their brackets.
// Basalt::InvalidArgumentException for another scheme, an empty host or a bad port.
void ParseHttpURL(const std::string& url, bool& isSSL, std::string& host, int& port, std::string& path);
// A port number written as digits alone, 0 to 65535; false for anything else.
bool ParsePort(std::string_view text, int& port);
// Percent-encodes every byte but unreserved characters (RFC 3986: A-Z a-z 0-9 - . _ ~).
std::string URLEncode(const std::string& text);

} // namespace Basalt::Http
