// drctl's connections as a person meets them: a server that does not answer, a certificate that
// is not trusted, thumbprints written the ways people copy them.

#include <common/tunnel.h>

#include <support/drctlProcess.h>
#include <support/testCertificates.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A loopback port that takes connections into its backlog and never says a word.
class SilentPort {
public:
   // The zero-initialised port asks the kernel for any free one, and getsockname reads the chosen
   // port back into the same struct. The backlog of 8 lets clients complete their connection even
   // though accept is never called, so they then wait for bytes that never come.
   SilentPort()
   {
      _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
      EXPECT_EQ(listen(_fd, 8), 0);
      EXPECT_EQ(getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
      _where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
   }
   // Closing the listening socket ends every connection still waiting in its backlog.
   ~SilentPort() { close(_fd); }
   SilentPort(const SilentPort&) = delete;
   SilentPort& operator=(const SilentPort&) = delete;

   const std::string& Where() const { return _where; }

private:
   int _fd = -1;
   std::string _where;
};

// "AB:CD:..." upper case.
std::string Hex(const unsigned char* bytes, size_t size, const std::string& separator)
{
   // Each byte becomes two upper-case digits, high nibble first. For example, bytes 0xAB and 0x0C
   // with ":" give "AB:0C".
   static constexpr char digits[] = "0123456789ABCDEF";
   std::string text;
   for (size_t i = 0; i < size; ++i) {
      // The separator goes before every byte except the first, so there is none at either end.
      text += (i == 0 ? "" : separator) + std::string{digits[bytes[i] >> 4], digits[bytes[i] & 0xF]};
   }
   return text;
}

class DrctlConnectionTest : public TestSupport::DrctlHubTest {
protected:
   // This is the loopback address and front port of the simulated Hub.
   std::string Front() const { return "127.0.0.1:" + std::to_string(_hub.GetFrontPort()); }

   TestSupport::DrctlOutcome Run(const std::vector<std::string>& words, const std::string& config = std::string())
   {
      // When no config is given, the path is a file in the scratch directory that these tests
      // never write.
      std::vector<std::string> arguments = {"--config", config.empty() ? _scratch.File("none.xml") : config};
      arguments.insert(arguments.end(), words.begin(), words.end());
      return TestSupport::DrctlProcess(arguments).Finish();
   }

   TestSupport::DrctlOutcome About(const std::string& thumbprint, const std::string& config = std::string())
   {
      std::vector<std::string> words = {"hub", "about", "--url", "https://" + Front()};
      if (!thumbprint.empty()) {
         words.insert(words.end(), {"--thumbprint", thumbprint});
      }
      TestSupport::DrctlOutcome outcome = Run(words, config);
      // The connecting notice is removed so the tests can compare the rest of err exactly.
      outcome.err = TestSupport::WithoutConnectingNotice(outcome.err);
      return outcome;
   }

   // The SHA-256 fingerprint of the certificate the Hub presents.
   std::string HubSha256()
   {
      Basalt::Ref<Basalt::System::TCPClientSocket> socket;
      // The test opens the tunnel itself and reads the DER certificate the Hub presents, so it can
      // work out a SHA-256 thumbprint on its own.
      Dr::ConnectToTunnel("127.0.0.1", _hub.GetFrontPort(), "/sdkTunnel", nullptr, socket);
      Basalt::Crypto::Bytes der;
      socket->ReadPeerCertificate("127.0.0.1", Dr::TunnelReplyTimeoutMicros, der);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      // EVP_Digest returns 1 on success and sets length to 32 for SHA-256, so Hex gives 32
      // colon-separated pairs.
      EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr), 1);
      return Hex(digest, length, ":");
   }
};

TEST_F(DrctlConnectionTest, ThumbprintsAreTakenAsPeopleCopyThem)
{
   std::string bare = _hub.GetThumbprint();
   // This removes every colon, leaving the bare run of hex digits.
   std::erase(bare, ':');
   std::string dashed = _hub.GetThumbprint();
   std::replace(dashed.begin(), dashed.end(), ':', '-');
   std::string sha256 = HubSha256();
   std::string lowered;
   for (char c : sha256) {
      lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   // Five forms are tried, and each must be accepted: colon-separated as the Hub reports it, bare,
   // dashed, SHA-256, and lower-case SHA-256.
   for (const std::string& thumbprint : {_hub.GetThumbprint(), bare, dashed, sha256, lowered}) {
      SCOPED_TRACE(thumbprint);
      const TestSupport::DrctlOutcome outcome = About(thumbprint);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      EXPECT_NE(outcome.out.find("api version:"), std::string::npos) << outcome.out;
   }
   // A thumbprint cut to 30 hex digits is refused for its length before any comparison is made.
   const TestSupport::DrctlOutcome wrong = About(bare.substr(0, 30));
   EXPECT_EQ(wrong.exitCode, 1);
   EXPECT_NE(wrong.err.find("Not a SHA-1 or SHA-256 thumbprint"), std::string::npos) << wrong.err;
}

// The refusal says which thumbprint the Hub's certificate has, in the form that was given, so that
// the person can check it and pass it.
TEST_F(DrctlConnectionTest, ARefusedCertificateNamesTheThumbprintToPass)
{
   const std::string sha1 = _hub.GetThumbprint();
   // Only the first character changes, to A or to B, whichever differs. The result is a
   // well-formed thumbprint of the same form that does not match.
   const std::string otherSha1 = std::string(sha1[0] == 'A' ? "B" : "A") + sha1.substr(1);
   const std::string sha256 = HubSha256();
   const std::string otherSha256 = std::string(sha256[0] == 'A' ? "B" : "A") + sha256.substr(1);
   // Each pair holds the wrong thumbprint given and the real one the message must name, in the
   // same algorithm and separator form.
   for (const auto& [given, expected] : {std::pair{otherSha1, sha1}, std::pair{otherSha256, sha256}}) {
      const TestSupport::DrctlOutcome outcome = About(given);
      EXPECT_EQ(outcome.exitCode, 1);
      EXPECT_EQ(outcome.err, "drctl: Certificate thumbprint mismatch for " + Front() + ": expected " + given +
                                ", got " + expected +
                                "; if that certificate is the one to trust, check its thumbprint and pass "
                                "--thumbprint " +
                                expected + "\n");
   }

   // Without a thumbprint, against a CA bundle that does not hold the Hub's issuer.
   const TestSupport::TestKey key = TestSupport::MakeKey();
   const std::string bundle = _scratch.File("bundle.pem");
   // The bundle holds only a certificate made from a fresh key, so nothing in it issued the Hub's
   // certificate.
   std::ofstream(bundle) << TestSupport::Pem(TestSupport::MakeCertificate(key.get()).get());
   const std::string config = _scratch.File("bundle.xml");
   std::ofstream(config) << "<config><ssl><caBundle>" << bundle << "</caBundle></ssl></config>\n";
   const TestSupport::DrctlOutcome untrusted = About("", config);
   EXPECT_EQ(untrusted.exitCode, 1);
   // rfind(text, 0) is 0 only when err begins with text.
   EXPECT_EQ(untrusted.err.rfind("drctl: Certificate of " + Front() + " is not trusted", 0), 0u) << untrusted.err;
   // With no thumbprint given, the suggested one is in the colon form GetThumbprint returns.
   EXPECT_NE(untrusted.err.find("pass --thumbprint " + sha1 + "\n"), std::string::npos) << untrusted.err;
}

// A server that takes the connection and says nothing: after a second the person is told what
// the wait is for, and --timeout ends it.
TEST_F(DrctlConnectionTest, APortThatDoesNotAnswerIsToldAndTimedOut)
{
   const SilentPort silent;
   const struct {
      std::vector<std::string> words;
      std::string fault;
   } cases[] = {
      {{"probe", silent.Where(), "--timeout", "2"}, "dr.fault.NotHttpServerOrProxyPortFault"},
      {{"hub", "about", "--url", "https://" + silent.Where(), "--timeout", "2"}, "dr.fault.SSLTimeoutFault"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.words[0]);
      const TestSupport::DrctlOutcome outcome = Run(c.words);
      EXPECT_EQ(outcome.exitCode, 1);
      const std::string notice = "drctl: connecting to " + silent.Where() + "...\n";
      EXPECT_EQ(outcome.err.substr(0, notice.size()), notice) << outcome.err;
      // The fault line must start right after the notice. Together with the count of two newlines,
      // this means err holds exactly those two lines.
      EXPECT_EQ(outcome.err.find("drctl: " + c.fault + ": "), notice.size()) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2) << outcome.err;
   }
   // A timeout of 0 is outside 1 to 86400, so it is refused as a usage error with status 2.
   const TestSupport::DrctlOutcome refused = Run({"probe", silent.Where(), "--timeout", "0"});
   EXPECT_EQ(refused.exitCode, 2);
   EXPECT_EQ(refused.err, "drctl: --timeout takes a whole number of seconds (1 to 86400), not '0'\n");
}

} // namespace
