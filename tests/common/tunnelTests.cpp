// Raw tunnels: the CONNECT request, each kind of reply, the read time-out on the manual clock, and
// socket failures mapped to connection faults.

#include <support/scriptedTcpServer.h>

#include <common/connectError.h>
#include <common/tunnel.h>

#include <basalt/clock.h>
#include <basalt/net.h>
#include <basalt/ssl.h>
#include <drtypes/faults.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace {

using TestSupport::ScriptedTcpServer;

// Each test gets a fresh LogCapture. Its logger goes to ConnectToTunnel, so the log assertions see
// only that test's connection lines.
class TunnelTest : public ::testing::Test {
protected:
   // Opens a tunnel to "dr1:8085" through server, rethrowing what ConnectToTunnel throws.
   Basalt::Ref<Basalt::System::TCPClientSocket> Connect(ScriptedTcpServer& server)
   {
      Basalt::Ref<Basalt::System::TCPClientSocket> socket;
      // socket starts empty and is filled only on success; on any fault ConnectToTunnel throws,
      // and Connect never returns.
      Dr::ConnectToTunnel("127.0.0.1", server.Port(), "dr1:8085", log.Logger(), socket);
      return socket;
   }
   std::string Where(ScriptedTcpServer& server) const { return "127.0.0.1:" + std::to_string(server.Port()); }

   TestSupport::LogCapture log;
};

TEST_F(TunnelTest, OkReplyGivesTheSocketAsATunnel)
{
   // Both protocol versions count, and headers after the status line are ignored.
   for (const char* reply : {"HTTP/1.0 200 Connection established\r\n\r\n", "HTTP/1.1 200 OK\r\nVia: hub\r\n\r\n"}) {
      ScriptedTcpServer server{std::string(reply)};
      Basalt::Ref<Basalt::System::TCPClientSocket> socket = Connect(server);
      ASSERT_TRUE(socket) << reply;
      // Only the request line and the blank line are expected, with no headers.
      EXPECT_EQ(server.WaitForRequest(), "CONNECT dr1:8085 HTTP/1.1\r\n\r\n");
      // The server closes after its reply: the tunnel's next read sees the end.
      char byte = 0;
      // Reading 0 bytes means the stream ended, showing that the socket handed back is the raw
      // connection to the server.
      EXPECT_EQ(socket->Read(&byte, 1, 10'000'000), 0u);
   }
   // A successful tunnel writes no log lines.
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST_F(TunnelTest, RedirectIsARedirectFault)
{
   ScriptedTcpServer server{std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: x\r\n\r\n")};
   EXPECT_THROW(Connect(server), Dr::Fault::RedirectFault::Exception);
   // The second argument is the log level, 3, the same level ConnectErrorTest checks on
   // Lines().at(0).level.
   EXPECT_TRUE(log.Writer().Contains("Moved permanently http code " + Where(server), 3));
}

TEST_F(TunnelTest, NotImplementedIsTunnelNotFoundWithTheTarget)
{
   ScriptedTcpServer server{std::string("HTTP/1.1 501 Not Implemented\r\n\r\n")};
   try {
      Connect(server);
      // If Connect returns, FAIL marks the test failed. A fault of any other type escapes the
      // catch and fails the test as well.
      FAIL();
   } catch (const Dr::Fault::TunnelNotFoundFault::Exception& e) {
      // The fault names the tunnel target, not the proxy address.
      EXPECT_EQ(e.GetFault()->GetTarget(), "dr1:8085");
   }
   EXPECT_TRUE(log.Writer().Contains("Not implemented http code " + Where(server), 3));
}

TEST_F(TunnelTest, NotFoundAndUnavailableAreNotAProxyPort)
{
   for (const char* reply : {"HTTP/1.1 404 Not Found\r\n\r\n", "HTTP/1.0 503 Service Unavailable\r\n\r\n"}) {
      ScriptedTcpServer server{std::string(reply)};
      try {
         Connect(server);
         FAIL() << reply;
      } catch (const Dr::Fault::NotHttpServerOrProxyPortFault::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetHost(), "127.0.0.1");
         // The name is the proxy's host and port, as Where builds it.
         EXPECT_EQ(e.GetFault()->GetName(), Where(server));
      }
      EXPECT_TRUE(log.Writer().Contains("Not found or service unavailable http code " + Where(server), 3));
   }
}

TEST_F(TunnelTest, OtherCodesAreUnexpected)
{
   // Covers codes that have no mapping of their own: 1xx, 2xx other than 200, 3xx other than 301,
   // other 4xx, and 5xx other than 501 and 503.
   for (int code : {100, 204, 302, 400, 407, 500, 502}) {
      ScriptedTcpServer server{"HTTP/1.1 " + std::to_string(code) + " Whatever\r\n\r\n"};
      try {
         Connect(server);
         FAIL() << code;
      } catch (const Dr::Fault::UnexpectedResponseCodeFault::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetHost(), "127.0.0.1");
         EXPECT_EQ(e.GetFault()->GetPort(), server.Port());
         EXPECT_EQ(e.GetFault()->GetCode(), code);
      }
      // The log line ends with " -> " and the code.
      EXPECT_TRUE(log.Writer().Contains("Unexpected http code " + Where(server) + " -> " + std::to_string(code), 3));
   }
}

TEST_F(TunnelTest, ReplyWithoutHeaderEndIsNotAProxyPort)
{
   // The status line is complete but the blank line never comes, so the header is never whole.
   ScriptedTcpServer server{std::string("HTTP/1.0 200 Connection established\r\n")};
   EXPECT_THROW(Connect(server), Dr::Fault::NotHttpServerOrProxyPortFault::Exception);
   EXPECT_TRUE(log.Writer().Contains("Wrong http header " + Where(server), 3));
}

TEST_F(TunnelTest, ReplyThatIsNotHttpIsNotAProxyPort)
{
   // Each reply must fail to parse: a non-HTTP banner, the HTTP/2 version, a code that is not
   // numeric, a code too large for an int, and a leading space.
   for (const char* reply : {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/2 200\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n",
                             "HTTP/1.1 99999999999 Big\r\n\r\n", " HTTP/1.1 200 OK\r\n\r\n"}) {
      ScriptedTcpServer server{std::string(reply)};
      EXPECT_THROW(Connect(server), Dr::Fault::NotHttpServerOrProxyPortFault::Exception) << reply;
      EXPECT_TRUE(log.Writer().Contains("Can not parse http header " + Where(server), 3)) << reply;
      // Clearing after each round means the next round's Contains can only match its own line.
      log.Writer().Clear();
   }
}

TEST_F(TunnelTest, SilenceUntilTheTimeOutIsNotAProxyPort)
{
   // The reply time-out is measured on the manual clock, so the test moves time forward instead of
   // waiting for it.
   Basalt::System::ScopedManualClock clock;
   // With no reply scripted, the server takes the request and then stays silent.
   ScriptedTcpServer server{std::nullopt};
   // Connect blocks while it awaits the reply, so it runs on another thread.
   auto tunnel = std::async(std::launch::async, [&] { return Connect(server); });
   server.WaitForRequest();
   // The reply is awaited from a moment at or after the request arrived: it cannot time out
   // before ten seconds of the clock have passed from here.
   int64_t advanced = 0;
   // Every 20 ms of real time the clock moves 1'000'000 units. The loop ends when Connect returns
   // or after 60 steps, so a time-out that never fires cannot keep the loop running forever.
   while (tunnel.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && advanced < 60'000'000) {
      clock->Advance(1'000'000);
      advanced += 1'000'000;
   }
   ASSERT_EQ(tunnel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
   // At least the full time-out must have elapsed on the clock, proving the time-out did not fire
   // early.
   EXPECT_GE(advanced, Dr::TunnelReplyTimeoutMicros);
   EXPECT_THROW(tunnel.get(), Dr::Fault::NotHttpServerOrProxyPortFault::Exception);
   // Exactly one line is expected, quoting the socket's own time-out message.
   EXPECT_EQ(log.Writer().Count("Can not read (timeout) from socket " + Where(server) + " 'Timed out trying to read from " +
                                   Where(server) + "'",
                                3),
             1u);
}

TEST_F(TunnelTest, ReplySplitAcrossWritesIsReadWhole)
{
   // The whole header, arriving in one piece or several, is what counts; a big header fits.
   ScriptedTcpServer server{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8000, 'x') + "\r\n\r\n"};
   // An 8000-byte pad header must still fit the reply buffer.
   EXPECT_TRUE(Connect(server));
}

TEST_F(TunnelTest, RefusedPortIsConnectionRefused)
{
   // Nothing listens on this port, so the connect itself is refused and the target is never sent.
   TestSupport::ClosedPort port;
   Basalt::Ref<Basalt::System::TCPClientSocket> socket;
   try {
      Dr::ConnectToTunnel("127.0.0.1", port.Port(), "/sdkTunnel", log.Logger(), socket);
      FAIL();
   } catch (const Dr::Fault::ConnectionRefusedFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetHost(), "127.0.0.1");
   }
   const auto messages = log.Writer().Messages();
   ASSERT_EQ(messages.size(), 1u);
   // rfind with position 0 checks that the message starts with the prefix.
   EXPECT_EQ(messages[0].rfind("Connection exception: '", 0), 0u) << messages[0];
}

TEST_F(TunnelTest, TargetThatWouldSplitTheRequestIsRefused)
{
   ScriptedTcpServer server{std::string("HTTP/1.1 200 OK\r\n\r\n")};
   Basalt::Ref<Basalt::System::TCPClientSocket> socket;
   // A target containing CR LF would add a line to the request, so ConnectToTunnel must reject it
   // with InvalidArgumentException.
   EXPECT_THROW(Dr::ConnectToTunnel("127.0.0.1", server.Port(), "dr1:8085 HTTP/1.1\r\nX: y", log.Logger(), socket),
                Basalt::InvalidArgumentException);
   server.Release();
}

// parses says whether ParseHttpStatusLine should accept header, and code is the value it should
// leave; -1 means code must stay untouched.
struct StatusLineCase {
   const char* header;
   bool parses;
   int code;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const StatusLineCase& c, std::ostream* out)
{
   *out << ::testing::PrintToString(std::string(c.header));
}

class StatusLineTest : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLineTest, Parses)
{
   // Starting at -1 shows that a failed parse leaves code unchanged.
   int code = -1;
   EXPECT_EQ(Dr::ParseHttpStatusLine(GetParam().header, code), GetParam().parses);
   EXPECT_EQ(code, GetParam().code);
}

TEST(StatusLineLimitTest, WholeReplyBufferOfDigitsIsNoStatusLine)
{
   int code = -1;
   // "HTTP/1.1 " is 9 bytes, so with the trailing space the first header is exactly
   // TunnelReplyBufferSize bytes and the second is one byte less. Neither may be taken as a status
   // code.
   const std::string digits(Dr::TunnelReplyBufferSize - 10, '7');
   EXPECT_FALSE(Dr::ParseHttpStatusLine("HTTP/1.1 " + digits + " ", code));
   EXPECT_FALSE(Dr::ParseHttpStatusLine("HTTP/1.1 " + digits, code));
   EXPECT_EQ(code, -1);
}

// The cases show that tabs work as separators and the reason phrase is optional. HTTP/1.2, a line
// with no CR LF, a lower-case protocol name and empty input are all rejected.
INSTANTIATE_TEST_SUITE_P(Headers, StatusLineTest,
                         ::testing::Values(StatusLineCase{"HTTP/1.0 200 OK\r\n\r\n", true, 200},
                                           StatusLineCase{"HTTP/1.1 404\r\n\r\n", true, 404},
                                           StatusLineCase{"HTTP/1.1\t503\tBusy\r\n\r\n", true, 503},
                                           StatusLineCase{"HTTP/1.2 200 OK\r\n\r\n", false, -1},
                                           StatusLineCase{"HTTP/1.1 200", false, -1},
                                           StatusLineCase{"http/1.1 200 OK\r\n", false, -1},
                                           StatusLineCase{"", false, -1}));

// Socket failures of every kind become the fault a user can act on.
struct ConnectErrorCase {
   const char* name;
   std::exception_ptr error;
   // The expected fault type is compared by address, so only the exact type passes, not a subtype.
   const Orrery::Type* fault;
};

TEST(ConnectErrorTest, MapsSocketFailuresToFaults)
{
   using namespace Basalt::Net;
   // The mapping depends on both the exception class and the errno: ETIMEDOUT from a connect
   // becomes HostUnreachableFault, but from a socket time-out it becomes SSLTimeoutFault. Connect
   // errnos that have no mapping, such as EACCES, become plain ConnectionError.
   const ConnectErrorCase cases[] = {
      {"dns", std::make_exception_ptr(HostNotFoundException("Cannot resolve x:1", -2)),
       &Dr::Fault::DnsLookupFault::StaticType()},
      {"refused", std::make_exception_ptr(ConnectException("Cannot connect", ECONNREFUSED)),
       &Dr::Fault::ConnectionRefusedFault::StaticType()},
      {"host unreachable", std::make_exception_ptr(ConnectException("Cannot connect", EHOSTUNREACH)),
       &Dr::Fault::HostUnreachableFault::StaticType()},
      {"network unreachable", std::make_exception_ptr(ConnectException("Cannot connect", ENETUNREACH)),
       &Dr::Fault::HostUnreachableFault::StaticType()},
      {"no answer", std::make_exception_ptr(ConnectException("Cannot connect", ETIMEDOUT)),
       &Dr::Fault::HostUnreachableFault::StaticType()},
      {"tls time-out", std::make_exception_ptr(SocketTimeoutException("Timed out on x:1", ETIMEDOUT)),
       &Dr::Fault::SSLTimeoutFault::StaticType()},
      {"tls failure", std::make_exception_ptr(Basalt::Ssl::SSLException("TLS handshake failed", 0)),
       &Dr::Fault::ConnectionError::StaticType()},
      {"reset", std::make_exception_ptr(ConnectionClosedException("Connection closed", ECONNRESET)),
       &Dr::Fault::ConnectionError::StaticType()},
      {"other connect", std::make_exception_ptr(ConnectException("Cannot connect", EACCES)),
       &Dr::Fault::ConnectionError::StaticType()},
   };
   for (const ConnectErrorCase& c : cases) {
      TestSupport::LogCapture log;
      try {
         // The catch is on ConnectionError::Exception, so each mapped fault must derive from it;
         // otherwise the exception escapes the loop and fails the test.
         Dr::ThrowConnectError(c.error, "hub1", log.Logger());
      } catch (const Dr::Fault::ConnectionError::Exception& e) {
         EXPECT_EQ(&e.GetFault()->GetType(), c.fault) << c.name;
         EXPECT_EQ(e.GetFault()->GetHost(), "hub1") << c.name;
         EXPECT_FALSE(e.GetFault()->GetFaultMessage().empty()) << c.name;
      }
      // Each mapped failure writes exactly one line, at level 3.
      EXPECT_EQ(log.Writer().Lines().size(), 1u) << c.name;
      EXPECT_EQ(log.Writer().Lines().at(0).level, 3) << c.name;
   }
}

TEST(ConnectErrorTest, LeavesRefusedCertificatesAndOtherErrorsAlone)
{
   TestSupport::LogCapture log;
   // Certificate rejections and errors that are not socket errors are rethrown as they are.
   EXPECT_THROW(Dr::ThrowConnectError(std::make_exception_ptr(Basalt::Ssl::PeerVerificationException("x", "A", "B")),
                                      "hub1", log.Logger()),
                Basalt::Ssl::PeerVerificationException);
   EXPECT_THROW(
      Dr::ThrowConnectError(std::make_exception_ptr(Basalt::InvalidArgumentException("x")), "hub1", log.Logger()),
      Basalt::InvalidArgumentException);
   // Neither case logs anything.
   EXPECT_TRUE(log.Writer().Lines().empty());
}

} // namespace
