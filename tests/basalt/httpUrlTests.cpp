/*
 * Checks the URL and connection helpers in Basalt::Http and Basalt::Ssl. ParseHttpURL is driven by
 * tables of accepted and refused URLs, and URLEncode by a few short strings. The connection-spec
 * factories are called with bad and good arguments, and the good specs are checked by their text
 * form. A final test fixes which thumbprint spellings NormalizeThumbprint accepts and the
 * canonical form it returns.
 */
#include <basalt/http.h>

#include <gtest/gtest.h>

namespace {

// One expected parse result: port is -1 when the URL gives none, and path is empty when there is
// no slash after the authority.
struct UrlCase {
   std::string url;
   bool isSSL;
   std::string host;
   int port;
   std::string path;
};

TEST(HttpUrlTest, SplitsSchemeHostPortAndPath)
{
   // The path is everything from the first slash after the authority, kept as written, so a second
   // URL after "|" or a query string stays in it. IPv6 hosts lose their brackets, and port 0 is
   // accepted.
   const std::vector<UrlCase> cases = {
      {"https://hub1", true, "hub1", -1, ""},
      {"http://hub1:80", false, "hub1", 80, ""},
      {"https://hub1:443/sdk", true, "hub1", 443, "/sdk"},
      {"http://hub1:80/|https://dr1:8095", false, "hub1", 80, "/|https://dr1:8095"},
      {"https://dr1:8095/dr?x=1", true, "dr1", 8095, "/dr?x=1"},
      {"https://[::1]:8443/sdk", true, "::1", 8443, "/sdk"},
      {"https://[fe80::1]", true, "fe80::1", -1, ""},
      {"http://h:0/", false, "h", 0, "/"},
   };
   for (const UrlCase& c : cases) {
      // Each output starts at a value the case does not expect, so a pass proves ParseHttpURL
      // wrote every output rather than leaving one untouched.
      bool isSSL = !c.isSSL;
      std::string host = "unset";
      int port = 12345;
      std::string path = "unset";
      Basalt::Http::ParseHttpURL(c.url, isSSL, host, port, path);
      EXPECT_EQ(isSSL, c.isSSL) << c.url;
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(path, c.path) << c.url;
   }
}

TEST(HttpUrlTest, RefusesWhatIsNotAnHttpUrl)
{
   // These are refused: an empty or scheme-less string, a scheme other than http or https, an
   // empty host, a port that is empty, non-numeric, negative or above 65535, an unclosed bracket,
   // and anything but a colon after the bracket.
   for (const std::string url : {"", "hub1", "ftp://hub1", "https://", "https://:443", "https://hub1:", "https://hub1:x",
                                 "https://hub1:65536", "https://hub1:-1", "https://[::1", "https://[::1]x", "https://[::1]:"}) {
      bool isSSL = false;
      std::string host;
      int port = 0;
      std::string path;
      EXPECT_THROW(Basalt::Http::ParseHttpURL(url, isSSL, host, port, path), Basalt::InvalidArgumentException) << url;
   }
}

TEST(HttpUrlTest, EncodesAllButUnreservedCharacters)
{
   // Letters, digits and -._~ pass through unchanged. Every other byte becomes % and two uppercase
   // hex digits, so a space gives %20 and / gives %2F.
   EXPECT_EQ(Basalt::Http::URLEncode("aZ09-._~"), "aZ09-._~");
   EXPECT_EQ(Basalt::Http::URLEncode("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
   // Bytes above 0x7F are encoded one at a time, and empty input gives empty output.
   EXPECT_EQ(Basalt::Http::URLEncode("\xC3\xA9"), "%C3%A9");
   EXPECT_EQ(Basalt::Http::URLEncode(""), "");
}

TEST(HttpUrlTest, ConnectionSpecsCheckTheirArguments)
{
   Basalt::Ref<Basalt::Http::ConnectionSpec> tcp;
   // An empty host and a port above 65535 are both refused before any spec is made.
   EXPECT_THROW(Basalt::Http::CreateTCPConnectionSpec("", 443, tcp), Basalt::InvalidArgumentException);
   EXPECT_THROW(Basalt::Http::CreateTCPConnectionSpec("h", 70000, tcp), Basalt::InvalidArgumentException);
   Basalt::Http::CreateTCPConnectionSpec("h", 443, tcp);
   EXPECT_EQ(tcp->ToString(), "tcp://h:443");
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   // The second argument 2 is refused, while SupportTls12AndNewer is accepted on the next line.
   EXPECT_THROW(Basalt::Ssl::CreateSSLContext(nullptr, 2, context), Basalt::InvalidArgumentException);
   Basalt::Ssl::CreateSSLContext(nullptr, Basalt::Ssl::SupportTls12AndNewer, context);
   Basalt::Ref<Basalt::Http::ConnectionSpec> ssl;
   // A thumbprint that does not normalise is refused, while an empty thumbprint is accepted.
   EXPECT_THROW(Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), true, "not a thumbprint", ssl),
                Basalt::InvalidArgumentException);
   Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), true, "", ssl);
   EXPECT_EQ(ssl->ToString(), "ssl://h:443");
   Basalt::Ref<Basalt::Http::ConnectionSpec> again;
   // An SSL spec cannot wrap another SSL spec; the only accepted base here is the TCP one.
   EXPECT_THROW(Basalt::Http::CreateSSLConnectionSpec(ssl.Get(), context.Get(), true, "", again),
                Basalt::InvalidArgumentException);
   Basalt::Ref<Basalt::Http::ConnectionSpec> tunnel;
   // A tunnel path containing a space is refused. The accepted tunnel reports the proxy's host and
   // port.
   EXPECT_THROW(Basalt::Http::CreateTunneledSSLConnectionSpec("p", 80, "a b", context.Get(), true, "", tunnel),
                Basalt::InvalidArgumentException);
   Basalt::Http::CreateTunneledSSLConnectionSpec("p", 80, "/sdkTunnel", context.Get(), true, "", tunnel);
   EXPECT_EQ(tunnel->ToString(), "ssl://p:80 via CONNECT /sdkTunnel");
   EXPECT_EQ(tunnel->GetHost(), "p");
   EXPECT_EQ(tunnel->GetPort(), 80);
}

TEST(HttpUrlTest, ThumbprintsNormalise)
{
   // Twenty colon-separated uppercase byte pairs is the canonical form, and it maps to itself.
   const std::string canonical = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint(canonical), canonical);
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("abcdef0123456789abcdef0123456789abcdef01"), canonical);
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01"), canonical);
   // Anything that is not exactly 20 or 32 bytes of hex gives the empty string: 3 bytes, 21 bytes,
   // a non-hex pair or an underscore separator.
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("abcdef"), "");
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint(canonical + ":02"), "");
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("zz" + canonical.substr(2)), "");
   // Colon, space and hyphen are all accepted separators, and so is having no separator at all.
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01"), canonical);
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("ab_cd" + canonical.substr(5)), "");
   // A SHA-256 fingerprint, written as people copy it.
   const std::string sha256 = canonical + ":23:45:67:89:AB:CD:EF:01:23:45:67:89";
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"), sha256);
   // Dropping the leading "AB:" leaves 31 bytes, which matches neither length, so the result is
   // empty.
   EXPECT_EQ(Basalt::Ssl::NormalizeThumbprint(sha256.substr(3)), "");
}

} // namespace
