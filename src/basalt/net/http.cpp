/*
 * Builds connection specifications and parses and encodes HTTP URLs. CreateTCPConnectionSpec makes
 * a plain Endpoint for a host and port. CreateSSLConnectionSpec copies such a plain endpoint and
 * adds TLS settings through SetTls. CreateTunneledSSLConnectionSpec builds a plain endpoint for
 * the proxy, then adds TLS and a CONNECT target. ParseHttpURL splits a URL into scheme, host, port
 * and path, and checks the port with ParsePort. URLEncode percent-encodes every byte outside the
 * unreserved set.
 */
#include "transport.h"

#include <charconv>

namespace Basalt::Http {

namespace {

void CheckPort(int port)
{
   // The range is inclusive, so both 0 and 65535 pass.
   if (port < 0 || port > 65535) {
      throw InvalidArgumentException("Port out of range: " + std::to_string(port));
   }
}

// A TLS endpoint's verification settings.
void SetTls(Endpoint& endpoint, Ssl::SSLContext* context, bool verifyHostName, const std::string& thumbprint)
{
   if (context == nullptr) {
      throw InvalidArgumentException("A TLS connection needs an SSL context");
   }
   endpoint._ssl = context;
   endpoint._verifyHostName = verifyHostName;
   // An empty thumbprint pins nothing, so verification falls back to the host-name or CA check in
   // Opening::Verify.
   if (!thumbprint.empty()) {
      endpoint._thumbprint = Ssl::NormalizeThumbprint(thumbprint);
      // NormalizeThumbprint returns an empty string for text it rejects, which turns bad input
      // into this exception.
      if (endpoint._thumbprint.empty()) {
         throw InvalidArgumentException("Not a SHA-1 or SHA-256 thumbprint: '" + thumbprint + "'");
      }
   }
}

} // namespace

void CreateTCPConnectionSpec(const std::string& host, int port, Ref<ConnectionSpec>& out)
{
   if (host.empty()) {
      throw InvalidArgumentException("A connection needs a host");
   }
   CheckPort(port);
   out = new Endpoint(host, port);
}

void CreateSSLConnectionSpec(ConnectionSpec* tcp, Ssl::SSLContext* context, bool verifyHostName,
                             const std::string& thumbprint, Ref<ConnectionSpec>& out)
{
   auto* plain = dynamic_cast<Endpoint*>(tcp);
   // This rejects any specification that is not an Endpoint, and any endpoint that already has
   // TLS, so TLS is never layered twice.
   if (plain == nullptr || plain->_ssl) {
      throw InvalidArgumentException("TLS goes over a TCP connection specification");
   }
   // The copy leaves the caller's TCP specification plain and reusable.
   Ref<Endpoint> endpoint(new Endpoint(*plain));
   SetTls(*endpoint, context, verifyHostName, thumbprint);
   out = endpoint;
}

void CreateTunneledSSLConnectionSpec(const std::string& proxyHost, int proxyPort, const std::string& target,
                                     Ssl::SSLContext* context, bool verifyHostName, const std::string& thumbprint,
                                     Ref<ConnectionSpec>& out)
{
   // The target goes into the CONNECT request line and the Host header, so a space, CR or LF in it
   // would break the request.
   if (target.empty() || target.find_first_of(" \r\n") != std::string::npos) {
      throw InvalidArgumentException("Not a tunnel target: '" + target + "'");
   }
   Ref<ConnectionSpec> tcp;
   CreateTCPConnectionSpec(proxyHost, proxyPort, tcp);
   // CreateTCPConnectionSpec always stores an Endpoint, which is why the cast holds.
   Ref<Endpoint> endpoint(static_cast<Endpoint*>(tcp.Get()));
   SetTls(*endpoint, context, verifyHostName, thumbprint);
   endpoint->_tunnelTarget = target;
   out = endpoint;
}

void ParseHttpURL(const std::string& url, bool& isSSL, std::string& host, int& port, std::string& path)
{
   const size_t schemeEnd = url.find("://");
   const std::string scheme = schemeEnd == std::string::npos ? std::string() : url.substr(0, schemeEnd);
   if (scheme != "http" && scheme != "https") {
      throw InvalidArgumentException("Not an http or https URL: '" + url + "'");
   }
   // A missing "://" makes the scheme empty and throws above, so schemeEnd is a real position
   // here.
   const size_t authorityStart = schemeEnd + 3;
   const size_t pathStart = std::min(url.find('/', authorityStart), url.size());
   const std::string authority = url.substr(authorityStart, pathStart - authorityStart);
   std::string hostPart = authority;
   std::string portText;
   // A bracketed IPv6 literal may be followed only by ":port". For example, "[::1]:8080" gives
   // host "::1" and port "8080".
   if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
         throw InvalidArgumentException("Bad host in URL: '" + url + "'");
      }
      hostPart = authority.substr(1, close - 1);
      // Adding 2 skips both the ']' and the ':'.
      portText = close + 1 < authority.size() ? authority.substr(close + 2) : std::string();
      if (close + 1 < authority.size() && portText.empty()) {
         throw InvalidArgumentException("Empty port in URL: '" + url + "'");
      }
   } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
      hostPart = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      if (portText.empty()) {
         throw InvalidArgumentException("Empty port in URL: '" + url + "'");
      }
   }
   if (hostPart.empty()) {
      throw InvalidArgumentException("No host in URL: '" + url + "'");
   }
   // A port of -1 reports that the URL named none.
   int parsedPort = -1;
   if (!portText.empty()) {
      if (!ParsePort(portText, parsedPort)) {
         throw InvalidArgumentException("Bad port in URL: '" + url + "'");
      }
   }
   isSSL = scheme == "https";
   host = hostPart;
   port = parsedPort;
   // The path is empty when no '/' follows the authority.
   path = url.substr(pathStart);
}

bool ParsePort(std::string_view text, int& port)
{
   int value = -1;
   const char* end = text.data() + text.size();
   const auto [stop, error] = std::from_chars(text.data(), end, value);
   // std::from_chars accepts a leading '-', so checking the first digit rejects signs. A stop
   // short of the end rejects trailing text, and an overflow sets an error. So "80" passes, while
   // "-1", "80x" and "65536" fail and leave port unchanged.
   if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() || stop != end || value > 65535) {
      return false;
   }
   port = value;
   return true;
}

std::string URLEncode(const std::string& text)
{
   static constexpr char digits[] = "0123456789ABCDEF";
   std::string encoded;
   for (unsigned char c : text) {
      // Unreserved characters are letters, digits, '-', '.', '_' and '~'. They pass through
      // unchanged.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
         encoded += static_cast<char>(c);
      } else {
         encoded += '%';
         // Each other byte becomes '%' plus two uppercase hex digits, high nibble first. A space
         // (0x20) becomes "%20".
         encoded += digits[c >> 4];
         encoded += digits[c & 0xF];
      }
   }
   return encoded;
}

} // namespace Basalt::Http
