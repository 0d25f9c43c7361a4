// The SOAP client and server over loopback TLS, directly and through the front port's tunnel.

#include "wireTestTypes.h"

#include <support/logCapture.h>
#include <support/soapLoopback.h>
#include <support/tempDir.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <basalt/config.h>
#include <basalt/eventService.h>
#include <basalt/http.h>
#include <basalt/threadPool.h>
#include <basalt/net/transport.h>
#include <orrery/formatObject.h>
#include <orrery/soap.h>
#include <orrery/soapServer.h>
#include <orrery/soapStubAdapter.h>
#include <orrery/tunnelProxy.h>
#include <orrery/callThreads.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <thread>

// Descriptors cannot really run out in a test process: the sanitizers need some of their own to
// check types. While acceptsFailing is set, accepting a connection fails as it does then.
std::atomic<bool> acceptsFailing{false};
// Counts the accept calls refused while acceptsFailing is set; AcceptsFailing resets it.
std::atomic<int> failedAccepts{0};

// Replaces accept for the whole test process by defining the symbol here. While the flag is set,
// each call fails with EMFILE and is counted. Otherwise the call goes to the next definition of
// accept that dlsym finds.
extern "C" int accept(int socket, sockaddr* address, socklen_t* length)
{
   if (acceptsFailing) {
      ++failedAccepts;
      errno = EMFILE;
      return -1;
   }
   using Accept = int (*)(int, sockaddr*, socklen_t*);
   // Looked up once, on the first call, through the function-local static.
   static const auto next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
   return next(socket, address, length);
}

namespace {

// Accepts fail while this lives.
class AcceptsFailing {
public:
   // Resets the count before raising the flag, so Failed reports only the attempts made while this
   // object lives.
   AcceptsFailing()
   {
      failedAccepts = 0;
      acceptsFailing = true;
   }
   // Lowers the flag so later code, and later tests, accept normally again.
   ~AcceptsFailing() { acceptsFailing = false; }
   AcceptsFailing(const AcceptsFailing&) = delete;
   AcceptsFailing& operator=(const AcceptsFailing&) = delete;

   int Failed() const { return failedAccepts; }
};

using Basalt::Ref;
using Orrery::Any;
using Orrery::Box;
using Orrery::MoRef;
using Orrery::StubAdapter;
using TestSupport::ClientContext;
using TestSupport::DirectSpec;
using TestSupport::MakeAdapter;
using TestSupport::MakeIdentity;
using WireTest::Methods;
using ::testing::HasSubstr;

// Runs call and returns the exception it throws, which must be E.
template <typename E, typename Call>
std::string FailureOf(Call call)
{
   // Returns what() of an E. Any other std::exception, or no exception at all, records a failure
   // and returns an empty string, so a HasSubstr on the result fails as well. Exceptions not
   // derived from std::exception pass through.
   try {
      call();
   } catch (const E& e) {
      return e.what();
   } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
      return std::string();
   }
   ADD_FAILURE() << "no exception";
   return std::string();
}

// A SOAP 1.1 envelope around content, as a client writes it.
std::string SoapEnvelope(const std::string& content,
                         const std::string& envelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/")
{
   // The namespace parameter lets a test wrap the same call in an envelope of another SOAP version
   // or of none it knows.
   return "<soapenv:Envelope xmlns:soapenv=\"" + envelopeNamespace + "\"><soapenv:Body>" + content +
          "</soapenv:Body></soapenv:Envelope>";
}

// One TLS connection to the server that sends requests exactly as written: the server must hold
// to each client's HTTP version.
class RawConnection {
public:
   // Connected, its handshake done.
   explicit RawConnection(int port) : RawConnection()
   {
      // Blocking connect and handshake: a failure throws out of the constructor.
      Connect(port);
      _stream.handshake(boost::asio::ssl::stream_base::client);
   }

   // Its socket made, not connected yet.
   RawConnection() : _tls(boost::asio::ssl::context::tls_client), _stream(_context, _tls)
   {
      // The socket is opened at construction so that options such as the receive buffer can be set
      // before Connect.
      _stream.next_layer().open(boost::asio::ip::tcp::v4());
   }

   // Before Connect: a small window makes the server's writes wait for this side's reads soon.
   void SetReceiveBuffer(int bytes)
   {
      // Must come before Connect to shape the connection from its start.
      _stream.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(bytes));
   }

   void Connect(int port)
   {
      // Always the loopback address; only the port varies.
      _stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
   }

   // The outcome of the TLS handshake.
   boost::system::error_code Handshake()
   {
      // Starts as would_block, so a handshake that has not finished when the run ends reports an
      // error. An empty code means the handshake succeeded; tests assert on it both ways.
      boost::system::error_code result = boost::asio::error::would_block;
      _stream.async_handshake(boost::asio::ssl::stream_base::client,
                              [&result](const boost::system::error_code& error) { result = error; });
      RunForAWhile();
      return result;
   }

   boost::beast::http::response<boost::beast::http::string_body> Exchange(const std::string& request)
   {
      Send(request);
      return Answer();
   }

   void Send(const std::string& bytes) { boost::asio::write(_stream, boost::asio::buffer(bytes)); }

   // The server's answer; status 0 when none came. error, when given, tells how reading it ended.
   boost::beast::http::response<boost::beast::http::string_body> Answer(boost::system::error_code* error = nullptr)
   {
      // The body limit is lifted so that answers of tens of thousands of items parse whole. Status
      // 0 is preset so that an answer whose header never arrived shows as 0.
      boost::beast::http::response_parser<boost::beast::http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.get().result(0u);
      // Stays would_block if reading has not finished when the run ends.
      boost::system::error_code outcome = boost::asio::error::would_block;
      boost::beast::http::async_read(_stream, _buffer, parser,
                                     [&outcome](const boost::system::error_code& result, size_t) { outcome = result; });
      RunForAWhile();
      if (error != nullptr) {
         *error = outcome;
      }
      // Gives back whatever was parsed, a cut-off body included, so tests can inspect partial
      // answers alongside the error.
      return parser.release();
   }

   // Whether the server ends the connection.
   bool ClosedByPeer()
   {
      // Reads one byte. Only end of file, or a TLS stream cut without its closing message, counts
      // as closed; a byte arriving or the run ending does not.
      char byte = 0;
      boost::system::error_code result = boost::asio::error::would_block;
      _stream.async_read_some(boost::asio::buffer(&byte, 1),
                              [&result](const boost::system::error_code& error, size_t) { result = error; });
      RunForAWhile();
      return result == boost::asio::error::eof || result == boost::asio::ssl::error::stream_truncated;
   }

private:
   // Runs what was started. The limit, in real time, only keeps a broken test from hanging.
   void RunForAWhile()
   {
      // run_for leaves the context stopped once it runs out of work, so restart is needed before
      // each run or the next operation would never run.
      _context.restart();
      _context.run_for(std::chrono::seconds(20));
   }

   // Declaration order matters: _stream is built from _context and _tls, so both must be
   // constructed first.
   boost::asio::io_context _context;
   boost::asio::ssl::context _tls;
   boost::asio::ssl::stream<boost::asio::ip::tcp::socket> _stream;
   boost::beast::flat_buffer _buffer;
};

// A configuration of the test's own, in force while this lives.
class ScopedConfig {
public:
   explicit ScopedConfig(const TestSupport::TempDir& dir)
   {
      // Keeps the configuration in force so the destructor can put it back, then installs one
      // backed by a file in the temporary directory.
      Basalt::Service::GetApp()->GetConfig(_previous);
      Ref<Basalt::Service::Config> config(new Basalt::Service::Config(dir.File("config.xml")));
      Basalt::Service::GetApp()->SetConfig(config.Get());
      // The view is what tests write settings through.
      config->GetView(_view);
   }
   // Restores the earlier configuration even when the test fails part way.
   ~ScopedConfig() { Basalt::Service::GetApp()->SetConfig(_previous.Get()); }
   ScopedConfig(const ScopedConfig&) = delete;
   ScopedConfig& operator=(const ScopedConfig&) = delete;

   Basalt::Service::Config::View& View() { return *_view; }

private:
   Ref<Basalt::Service::Config> _previous;
   Ref<Basalt::Service::Config::View> _view;
};

class WireTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Registered under the id that _echoRef names, so the adapter's calls reach this object.
      _echo = new ::WireTest::Echo("echo-1");
      _objects.RegisterObject(_echo.Get());
      StartServer(false);
   }

   void TearDown() override
   {
      // Release comes first so that calls still blocked on the server return and the server can
      // stop.
      _echo->Release();
      if (_adapter) {
         _adapter->Close();
      }
      _server->Stop();
   }

   void StartServer(bool requestClientCertificate)
   {
      // Restarting drops the previous server, so its port, certificate and sessions are gone.
      if (_server) {
         _server->Stop();
      }
      Orrery::SoapServer::Options options;
      // A new certificate for localhost each start; its PEM is kept for the tests that build a CA
      // bundle from it.
      options.identity = MakeIdentity("localhost", &_serverPem);
      options.requestClientCertificate = requestClientCertificate;
      options.logger = _log.Logger();
      // The server reports ended sessions through this callback, which the mutex guards from the
      // test thread reading _ended.
      options.sessionEnded = [this](Orrery::Session& session) {
         std::lock_guard<std::mutex> lock(_mutex);
         _ended.push_back(session.GetKey());
      };
      _server = std::make_unique<Orrery::SoapServer>(&_objects, options);
      _server->Start();
      if (_adapter) {
         _adapter->Close();
      }
      // The adapter is rebuilt for the new port and pinned to the new server's thumbprint.
      _adapter = MakeAdapter(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get());
   }

   // Restarts the server with settings in force while it is made: it reads them then.
   void StartServerWith(const std::map<std::string, int64_t>& settings)
   {
      TestSupport::TempDir dir;
      // The configuration lives only until this function returns. Each setting, such as
      // soap/server/maxConnections to 2, is written with SetLong at its path before the server is
      // made.
      ScopedConfig config(dir);
      for (const auto& [path, value] : settings) {
         config.View().SetLong(path, value);
      }
      StartServer(false);
   }

   Ref<Any> Call(const Orrery::MethodInfo& method, Orrery::Arguments args = {})
   {
      // A synchronous call on the echo object through the fixture's adapter.
      return _adapter->Invoke(_echoRef.Get(), method, std::move(args));
   }

   // The completion's outcome, and whether it ran on a pool thread.
   struct Outcome {
      Ref<Any> result;
      std::exception_ptr error;
      bool onPoolThread = false;
   };
   std::future<Outcome> CallAsync(const Orrery::MethodInfo& method, Orrery::Arguments args = {},
                                  StubAdapter* adapter = nullptr)
   {
      // The promise is shared with the completion, which the adapter keeps and may run after this
      // function has returned.
      auto promise = std::make_shared<std::promise<Outcome>>();
      (adapter != nullptr ? adapter : _adapter.Get())
         ->InvokeAsync(_echoRef.Get(), method, std::move(args), [promise](Ref<Any> result, std::exception_ptr error) {
            // Records whether the completion ran on a pool thread, for the tests that check where
            // completions run.
            promise->set_value(Outcome{result, std::move(error), Basalt::System::GetThreadPool()->ThisThreadExists()});
         });
      return promise->get_future();
   }

   // What the server answers to a POST of body, outside any adapter.
   Basalt::Http::Response Post(const std::string& body, const std::string& contentType = "text/xml; charset=utf-8")
   {
      // A fresh user agent per POST, so no session cookie from the fixture's adapter is sent, and
      // the target is always /sdk.
      Ref<Basalt::Http::UserAgent> agent;
      Basalt::Http::CreateHttpUserAgent(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get(), agent);
      Basalt::Http::Request request;
      request.method = boost::beast::http::verb::post;
      request.target = "/sdk";
      request.contentType = contentType;
      request.body = body;
      // Exchange hands back the answer whatever its status, which is how tests read 500 and 415
      // answers.
      Basalt::Http::Response response = dynamic_cast<Basalt::Http::UserAgentImpl&>(*agent).Exchange(request, std::nullopt);
      agent->Close();
      return response;
   }

   // Keys of the sessions the server ended.
   std::vector<std::string> Ended()
   {
      // A copy made under the lock, since the server may append while the test reads.
      std::lock_guard<std::mutex> lock(_mutex);
      return _ended;
   }

   // The key of the session the adapter's calls run in.
   std::string SessionKey()
   {
      std::string key;
      // The hook captures key by reference; it is removed before key goes out of scope.
      _server->SetCallHook([&key](const Orrery::SoapServer::CallInfo& call) { key = call.session->GetKey(); });
      Call(Methods().whoAmI);
      _server->SetCallHook(nullptr);
      return key;
   }

   // The answer to a call of method on the echo object sent with the session cookie (none when
   // empty), and the cookie the answer sets (empty when none).
   struct CookieAnswer {
      std::string value; // the call's result, a string
      std::string cookie;
   };
   CookieAnswer CallWithCookie(const Orrery::MethodInfo& method, Orrery::Arguments args, const std::string& cookie)
   {
      // Serialized as the adapter would, but sent on a new raw connection, so only the cookie
      // given here decides the session.
      const std::string call = Orrery::Soap::SerializeRequest("urn:orrery", *_echoRef, method, args);
      RawConnection raw(_server->GetPort());
      const auto answer =
         raw.Exchange("POST /sdk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                      std::to_string(call.size()) + "\r\n" +
                      (cookie.empty() ? std::string() : "Cookie: orrery_session=" + cookie + "\r\n") + "\r\n" + call);
      // Every call made this way must succeed at the HTTP level.
      EXPECT_EQ(answer.result_int(), 200) << answer.body();
      CookieAnswer result;
      // Methods without a result, such as login and logout, parse to null and leave value empty.
      if (Ref<Any> value = Orrery::Soap::ParseResponse(answer.body(), method)) {
         result.value = Orrery::Unbox<std::string>(value.Get());
      }
      const std::string setCookie(answer[boost::beast::http::field::set_cookie]);
      const std::string prefix = "orrery_session=";
      if (setCookie.rfind(prefix, 0) == 0) {
         // Takes the value up to the first semicolon: orrery_session=abc; Path=/ gives abc.
         // Without a semicolon, find gives npos and substr takes the rest.
         result.cookie = setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
      }
      return result;
   }

   TestSupport::LogCapture _log;
   std::mutex _mutex;
   std::vector<std::string> _ended;
   Orrery::AdapterServer _objects;
   Ref<::WireTest::Echo> _echo;
   Ref<MoRef> _echoRef{new MoRef("wiretest.Echo", "echo-1")};
   std::string _serverPem;
   std::unique_ptr<Orrery::SoapServer> _server;
   Ref<StubAdapter> _adapter;
};

TEST_F(WireTest, ValuesOfEveryKindRoundTrip)
{
   Ref<::WireTest::SampleChild> sample(new ::WireTest::SampleChild);
   // The string mixes a non-ASCII letter with XML's special characters, which the wire must escape
   // and restore.
   sample->SetField("name", Box("über <&>").Get());
   sample->SetField("when", Box(Basalt::System::DateTime(86400000001)).Get());
   // Enum value 1 of the colour list, a reference to another object, and a 64-bit number in the
   // any field that does not fit in 32 bits.
   sample->SetField("color", Ref<Any>(new Orrery::EnumValue(::WireTest::ColorType(), 1)).Get());
   sample->SetField("ref", Ref<Any>(new MoRef("cairn.Datastore", "ds-3")).Get());
   sample->SetField("anything", Box(int64_t{1} << 40).Get());
   // items is the one required field of Sample, so it is set even though empty.
   sample->SetField("items", Ref<Any>(new Orrery::DataArray(::WireTest::Part::StaticType())).Get());
   // A SampleChild sent where a Sample is declared must come back as a SampleChild with its extra
   // field; FormatObject compares whole trees.
   Ref<Any> back = Call(Methods().echo, {sample});
   EXPECT_EQ(Orrery::FormatObject(back.Get()), Orrery::FormatObject(sample.Get()));

   EXPECT_EQ(Orrery::Unbox<double>(Call(Methods().echoAny, {Box(-0.25)}).Get()), -0.25);
   // A null argument comes back as a null result.
   EXPECT_FALSE(Call(Methods().echo, {nullptr}));
   Ref<Any> answer = Call(Methods().list, {Box(int32_t{3})});
   auto* list = dynamic_cast<Orrery::DataArray*>(answer.Get());
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(Orrery::FormatObject(list), "(ArrayOfstring) [\n   \"item0\",\n   \"item1\",\n   \"item2\",\n]");
}

// A call of List for count items over raw HTTP of version (10 or 11), on a kept connection.
std::string ListRequest(int count, int version = 11)
{
   const std::string call = Orrery::Soap::SerializeRequest("urn:orrery", MoRef("wiretest.Echo", "echo-1"),
                                                           Methods().list, {Box(int32_t{count})});
   // The version is 10 or 11; version % 10 gives the digit after the dot, 1 or 0. Keep-alive is
   // asked for, so HTTP/1.0 requests also leave the connection open.
   return "POST /sdk HTTP/1." + std::to_string(version % 10) +
          "\r\nHost: x\r\nConnection: keep-alive\r\nContent-Type: text/xml\r\nContent-Length: " +
          std::to_string(call.size()) + "\r\n\r\n" + call;
}

// A large answer goes out in chunks while it is written; a small one, and every answer to an
// HTTP/1.0 client, whole with its length. Each arrives complete and the connection is kept.
TEST_F(WireTest, ALargeAnswerGoesOutInChunksAndArrivesWhole)
{
   namespace http = boost::beast::http;
   struct Case {
      int count;
      int version;
      bool chunked;
   };
   // Every case shares this one connection, which shows it stays usable after each kind of answer.
   RawConnection raw(_server->GetPort());
   // In order: 50,000 items over HTTP/1.1 go chunked; 3 items go whole; 50,000 items over HTTP/1.0
   // go whole, since that version has no chunking. A further 20,000 over HTTP/1.1 follows the
   // HTTP/1.0 exchange.
   for (const Case& c : {Case{50'000, 11, true}, Case{3, 11, false}, Case{50'000, 10, false}, Case{20'000, 11, true}}) {
      SCOPED_TRACE(std::to_string(c.count) + " items over HTTP/1." + std::to_string(c.version % 10));
      boost::system::error_code error;
      raw.Send(ListRequest(c.count, c.version));
      const auto answer = raw.Answer(&error);
      // A set error means the answer did not arrive whole.
      ASSERT_FALSE(error) << error.message();
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_EQ(answer.chunked(), c.chunked);
      // Exactly one of chunking and a length header frames each answer.
      EXPECT_EQ(answer.has_content_length(), !c.chunked);
      const Ref<Any> items = Orrery::Soap::ParseResponse(answer.body(), Methods().list);
      const auto* list = dynamic_cast<const Orrery::DataArray*>(items.Get());
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->GetLength(), static_cast<size_t>(c.count));
      // The last item's name proves nothing was cut from the end.
      EXPECT_EQ(Orrery::Unbox<std::string>(list->GetItem(list->GetLength() - 1)), "item" + std::to_string(c.count - 1));
   }
   const auto items = Call(Methods().list, {Box(int32_t{30'000})});
   EXPECT_EQ(dynamic_cast<const Orrery::DataArray&>(*items).GetLength(), 30'000u) << "through the client";
}

// Once the first piece of an answer is sent its status is said: a fault after that ends the
// connection, and the client sees the answer cut off, never a shorter one taken for whole. A fault
// before any piece went is answered as a fault.
TEST_F(WireTest, AFaultAfterTheAnswerBeganEndsTheConnection)
{
   {
      RawConnection raw(_server->GetPort());
      // -50,000 sends all 50,000 items and then fails, after the 200 status and the first chunks
      // have gone.
      raw.Send(ListRequest(-50'000));
      boost::system::error_code error;
      const auto answer = raw.Answer(&error);
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_TRUE(answer.chunked());
      // The stream ends before the final chunk. Beast reports a partial message or a cut TLS
      // stream, depending on how the close is seen.
      EXPECT_TRUE(error == boost::beast::http::error::partial_message ||
                  error == boost::asio::ssl::error::stream_truncated)
         << "the body ends before its last chunk: " << error.message();
   }
   // The adapter must fail the call too, not return the partial list.
   EXPECT_THROW(Call(Methods().list, {Box(int32_t{-50'000})}), std::exception);
   // The server logs that the answer failed after it began, with the list's own message.
   EXPECT_THAT(_log.Writer().Messages(),
               ::testing::Contains(::testing::AllOf(HasSubstr("failed after it began; its connection ends"),
                                                    HasSubstr("the list broke off after 50000 items"))));
   {
      RawConnection raw(_server->GetPort());
      // With -3 nothing has been sent when the fault comes, so the fault becomes a 500 answer
      // carrying its message.
      const auto answer = raw.Exchange(ListRequest(-3));
      EXPECT_EQ(answer.result_int(), 500);
      EXPECT_THAT(answer.body(), HasSubstr("the list broke off after 3 items"));
      EXPECT_EQ(raw.Exchange(ListRequest(3)).result_int(), 200) << "the connection is kept";
   }
   // A complete list after the broken ones shows the server still serves calls.
   EXPECT_EQ(dynamic_cast<const Orrery::DataArray&>(*Call(Methods().list, {Box(int32_t{3})})).GetLength(), 3u)
      << "the server goes on";
}

TEST_F(WireTest, FaultsArriveAsTheirOwnExceptionTypes)
{
   try {
      // DeepFault is made by name on the server; the client must raise its own exception type for
      // it, with the message carried over.
      Call(Methods().fail, {Box("wiretest.fault.DeepFault"), Box("deep trouble")});
      ADD_FAILURE() << "no fault";
   } catch (const ::WireTest::DeepFault::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "deep trouble");
   }
   // A null message is allowed.
   EXPECT_THROW(Call(Methods().fail, {Box("orrery.fault.RequestCanceled"), nullptr}),
                Orrery::Fault::RequestCanceled::Exception);
   // Not a fault of the method's own: a system error with the reason.
   EXPECT_THAT(FailureOf<Orrery::Fault::SystemError::Exception>([&] { Call(Methods().fail, {Box("string"), nullptr}); }),
               HasSubstr("not a fault type"));
}

TEST_F(WireTest, UnknownObjectAndUnknownMethodAreFaults)
{
   // An id no object is registered under.
   Ref<MoRef> missing(new MoRef("wiretest.Echo", "echo-404"));
   try {
      _adapter->Invoke(missing.Get(), Methods().whoAmI, {});
      ADD_FAILURE() << "no fault";
   } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetObj()->GetId(), "echo-404");
   }
   // Static because a second definition of the type or method would throw if the test runs again
   // in the same process.
   static const Orrery::Type& otherType = Orrery::Type::DefineManaged("wiretest.Other", nullptr);
   static const Orrery::MethodInfo& otherMethod = Orrery::DefineMethod(otherType, "Elsewhere", {}, nullptr);
   // Names the real object's id under another type, whose method Echo does not have.
   Ref<MoRef> pretending(new MoRef("wiretest.Other", "echo-1"));
   try {
      _adapter->Invoke(pretending.Get(), otherMethod, {});
      ADD_FAILURE() << "no fault";
   } catch (const Orrery::Fault::MethodNotFound::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetMethod(), "Elsewhere");
   }
}

TEST_F(WireTest, MalformedRequestsAreAnsweredWithFaults)
{
   for (const std::string& body :
        {std::string("not xml at all"), SoapEnvelope(""), std::string("\0\xff<<<", 5)}) {
      const Basalt::Http::Response response = Post(body);
      // Each is answered with a 500 that parses as an InvalidRequest fault.
      EXPECT_EQ(response.status, 500);
      EXPECT_THROW(Orrery::Soap::ParseResponse(response.body, Methods().whoAmI), Orrery::Fault::InvalidRequest::Exception);
   }
   // The server is still there.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
}

// A request of two megabytes whose values would take many times that is the client's fault,
// and the server goes on.
TEST_F(WireTest, RequestWithMoreValuesThanItsSizeAllowsIsAClientFault)
{
   std::string items;
   // 250,000 empty items elements of 8 bytes each make the 2,000,000-byte request; each element
   // would become a Part value.
   for (int i = 0; i < 250'000; ++i) {
      items += "<items/>";
   }
   const Basalt::Http::Response response = Post(SoapEnvelope(
      "<Echo xmlns=\"urn:orrery\"><_this type=\"wiretest.Echo\">echo-1</_this><value>" + items + "</value></Echo>"));
   EXPECT_EQ(response.status, 500);
   // The fault blames the client, and the server answers the next call.
   EXPECT_THAT(response.body, HasSubstr("<faultcode>soapenv:Client</faultcode>"));
   EXPECT_THAT(response.body, HasSubstr("The request makes more values than its size allows"));
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
}

TEST_F(WireTest, AnswersAreInTheNamespaceOfTheCallWhateverItsPrefix)
{
   // Each case sends WhoAmI or Fail in a namespace of its own; the answer or fault must use that
   // namespace whatever prefix the call used.
   const std::string self = "<_this type=\"wiretest.Echo\">echo-1</_this>";
   const struct {
      std::string call;
      std::string answer;
   } cases[] = {
      {"<ns0:WhoAmI xmlns:ns0=\"urn:wiretest2\">" + self + "</ns0:WhoAmI>", "<WhoAmIResponse xmlns=\"urn:wiretest2\">"},
      {"<WhoAmI xmlns=\"urn:wiretest3\">" + self + "</WhoAmI>", "<WhoAmIResponse xmlns=\"urn:wiretest3\">"},
      // A fault, too.
      {"<ns0:Fail xmlns:ns0=\"urn:wiretest4\">" + self + "<faultType>wiretest.fault.DeepFault</faultType><message>m</message></ns0:Fail>",
       "xmlns=\"urn:wiretest4\""},
   };
   for (const auto& c : cases) {
      const Basalt::Http::Response response = Post(SoapEnvelope(c.call));
      EXPECT_THAT(response.body, HasSubstr(c.answer)) << c.call;
      EXPECT_THAT(response.body, ::testing::Not(HasSubstr("urn:orrery"))) << c.call;
   }
}

TEST_F(WireTest, CharactersXmlDoesNotAllowAreAClientFaultAndNeverEchoed)
{
   const std::string self = "<_this type=\"wiretest.Echo\">echo-1</_this>";
   // A character reference to a control character, a raw control byte, and a byte sequence that is
   // not valid UTF-8. The literal is split so that the hex escape stops after 02 instead of taking
   // in the b.
   for (const std::string& value : {std::string("a&#1;b"), std::string("a\x02" "b"), std::string("a\xC3(b")}) {
      const Basalt::Http::Response response = Post(SoapEnvelope(
         "<EchoAny xmlns=\"urn:orrery\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + self +
         "<value xsi:type=\"xsd:string\">" + value + "</value></EchoAny>"));
      EXPECT_EQ(response.status, 500);
      EXPECT_THROW(Orrery::Soap::ParseResponse(response.body, Methods().echoAny), Orrery::Fault::InvalidRequest::Exception)
         << value;
      // The offending value must not appear anywhere in the fault.
      EXPECT_EQ(response.body.find(value), std::string::npos);
   }
}

TEST_F(WireTest, RefusedValuesAreLoggedOnOneLineAndCut)
{
   const auto listCall = [](const std::string& count) {
      return SoapEnvelope("<List xmlns=\"urn:orrery\"><_this type=\"wiretest.Echo\">echo-1</_this><count>" + count +
                          "</count></List>");
   };
   // The count holds a newline and a tab, which could pass for another log entry if written raw;
   // the second count is 5,000 digits and a letter.
   EXPECT_EQ(Post(listCall("1\n2026-01-01 00:00:00\t[error] forged")).status, 500);
   EXPECT_EQ(Post(listCall(std::string(5000, '7') + "x")).status, 500);
   std::vector<std::string> refusals;
   for (const std::string& message : _log.Writer().Messages()) {
      // rfind with position 0 is a starts-with test.
      if (message.rfind("SOAP call refused: ", 0) == 0) {
         refusals.push_back(message);
      }
   }
   ASSERT_EQ(refusals.size(), 2u);
   // Control characters appear escaped inside quotes, so the refusal stays on one line.
   EXPECT_THAT(refusals[0], HasSubstr("'1\\n2026-01-01 00:00:00\\t[error] forged'"));
   EXPECT_EQ(refusals[0].find('\n'), std::string::npos);
   EXPECT_THAT(refusals[1], HasSubstr("bytes cut]"));
   // The long value is shortened with a marker saying how many bytes were cut, keeping the line
   // short.
   EXPECT_LT(refusals[1].size(), 300u);
}

TEST_F(WireTest, EnvelopeOfAnotherSoapVersionIsAVersionMismatchFault)
{
   const std::string call = "<WhoAmI xmlns=\"urn:orrery\"><_this type=\"wiretest.Echo\">echo-1</_this></WhoAmI>";
   // A SOAP 1.2 envelope, an unknown envelope namespace, and an envelope with no namespace at all.
   for (const std::string& body : {SoapEnvelope(call, "http://www.w3.org/2003/05/soap-envelope"),
                                   SoapEnvelope(call, "urn:somebody-else"), std::string("<Envelope><Body/></Envelope>")}) {
      const Basalt::Http::Response response = Post(body);
      EXPECT_EQ(response.status, 500) << body;
      EXPECT_THAT(response.body, HasSubstr("<faultcode>soapenv:VersionMismatch</faultcode>")) << body;
      // The fault itself is written in a SOAP 1.1 envelope, and the call never runs.
      EXPECT_THAT(response.body, HasSubstr("xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"")) << body;
      EXPECT_THAT(response.body, ::testing::Not(HasSubstr("WhoAmIResponse"))) << body;
   }
   // The same call in a SOAP 1.1 envelope is served.
   EXPECT_EQ(Post(SoapEnvelope(call)).status, 200);
}

TEST_F(WireTest, CallsMustBeSentAsTextXml)
{
   const std::string call =
      SoapEnvelope("<WhoAmI xmlns=\"urn:orrery\"><_this type=\"wiretest.Echo\">echo-1</_this></WhoAmI>");
   const struct {
      std::string contentType;
      int status;
   } cases[] = {
      {"text/xml", 200},
      {"text/xml; charset=utf-8", 200},
      {"Text/XML ;charset=\"utf-8\"", 200},
      {"application/soap+xml; charset=utf-8", 415},
      {"application/json", 415},
      {"text/xmlish", 415},
      {"", 415},
   };
   // Only text/xml is accepted, matched without regard to case or the spacing and quoting of its
   // charset. Anything else is refused with 415, including SOAP 1.2's type, a longer name that
   // starts with text/xml, and an empty type.
   for (const auto& c : cases) {
      const Basalt::Http::Response response = Post(call, c.contentType);
      EXPECT_EQ(response.status, c.status) << c.contentType;
      if (c.status == 415) {
         // The refusal is plain text naming the type that is accepted.
         EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
         EXPECT_THAT(response.body, HasSubstr("text/xml"));
      }
   }
}

TEST_F(WireTest, HttpOneZeroClientsGetItsKeepAliveRules)
{
   namespace http = boost::beast::http;
   // Serves a fixed body at a path, so GET requests have something to fetch.
   _server->AddDocument("/doc.xml", "text/xml", "<doc/>");
   {
      // Without asking, an HTTP/1.0 client gets one answer and the connection ends.
      RawConnection raw(_server->GetPort());
      const auto answer = raw.Exchange("GET /doc.xml HTTP/1.0\r\n\r\n");
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_FALSE(answer.keep_alive());
      EXPECT_TRUE(raw.ClosedByPeer());
   }
   {
      // Asking, it is told so in every answer, calls included, and the connection is kept.
      RawConnection raw(_server->GetPort());
      const std::string call =
         SoapEnvelope("<WhoAmI xmlns=\"urn:orrery\"><_this type=\"wiretest.Echo\">echo-1</_this></WhoAmI>");
      for (const std::string& request :
           {std::string("GET /doc.xml HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
            "POST /sdk HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Type: text/xml\r\nContent-Length: " +
               std::to_string(call.size()) + "\r\n\r\n" + call}) {
         const auto answer = raw.Exchange(request);
         EXPECT_EQ(answer.result_int(), 200) << request;
         // The Connection header can hold a list, so the keep-alive token is looked for among its
         // tokens.
         EXPECT_TRUE(http::token_list(answer[http::field::connection]).exists("keep-alive")) << request;
      }
      // A later HTTP/1.0 request without the header ends the connection, even though earlier ones
      // kept it.
      const auto last = raw.Exchange("GET /doc.xml HTTP/1.0\r\n\r\n");
      EXPECT_FALSE(last.keep_alive());
      EXPECT_TRUE(raw.ClosedByPeer());
   }
   {
      // HTTP/1.1 keeps the connection without saying so.
      RawConnection raw(_server->GetPort());
      EXPECT_EQ(raw.Exchange("GET /doc.xml HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
      EXPECT_EQ(raw.Exchange("GET /doc.xml HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 200);
   }
}

TEST_F(WireTest, DocumentsOverGet)
{
   _server->AddDocument("/sdk/cairnServiceVersions.xml", "text/xml", "<namespaces/>");
   Ref<Basalt::Http::UserAgent> agent;
   Basalt::Http::CreateHttpUserAgent(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get(), agent);
   Basalt::Http::Response response;
   agent->Get("/sdk/cairnServiceVersions.xml", response);
   EXPECT_EQ(response.status, 200);
   EXPECT_EQ(response.body, "<namespaces/>");
   EXPECT_EQ(response.contentType, "text/xml");
   agent->Get("/sdk/cairnService?wsdl", response);
   EXPECT_EQ(response.status, 404);
   agent->Close();
}

TEST_F(WireTest, SessionCookieIsKeptAndLoginIsPerSession)
{
   // A bar alone means no user is logged in and no client certificate was given.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   Call(Methods().login, {Box("alice")});
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "alice|");
   // Another adapter is another session.
   Ref<StubAdapter> other = MakeAdapter(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get());
   EXPECT_EQ(Orrery::Unbox<std::string>(other->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()), "|");
   Call(Methods().logout);
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   other->Close();
}

TEST_F(WireTest, ALoginGivesTheSessionANewCookieAndTheOldOneNamesNoSessionAnyMore)
{
   // A first call without a cookie is given one.
   const std::string before = CallWithCookie(Methods().whoAmI, {}, "").cookie;
   ASSERT_FALSE(before.empty());
   const std::string first = CallWithCookie(Methods().login, {Box("alice")}, before).cookie;
   ASSERT_FALSE(first.empty());
   EXPECT_NE(first, before);
   // The session is found under the new cookie, yet its key is not the cookie's value, and the old
   // cookie no longer finds any session.
   Ref<Orrery::Session> session = _server->FindSession(first);
   ASSERT_TRUE(session);
   EXPECT_NE(session->GetKey(), first);
   EXPECT_FALSE(_server->FindSession(before));

   // The cookie from before the login gets a session of its own, not logged in.
   const CookieAnswer planted = CallWithCookie(Methods().whoAmI, {}, before);
   EXPECT_EQ(planted.value, "|");
   EXPECT_FALSE(planted.cookie.empty());
   EXPECT_NE(planted.cookie, first);
   // Calls after the login keep their cookie.
   EXPECT_EQ(CallWithCookie(Methods().whoAmI, {}, first).value, "alice|");
   EXPECT_TRUE(CallWithCookie(Methods().whoAmI, {}, first).cookie.empty());

   // A second login is a login like the first: another user, another cookie, the same session.
   const std::string second = CallWithCookie(Methods().login, {Box("bob")}, first).cookie;
   ASSERT_FALSE(second.empty());
   EXPECT_NE(second, first);
   EXPECT_EQ(_server->FindSession(second), session);
   EXPECT_EQ(CallWithCookie(Methods().whoAmI, {}, second).value, "bob|");
   EXPECT_EQ(CallWithCookie(Methods().whoAmI, {}, first).value, "|");
   // Logging out keeps the cookie.
   EXPECT_TRUE(CallWithCookie(Methods().logout, {}, second).cookie.empty());
}

TEST_F(WireTest, AnIdleSessionIsEndedAndItsCookieNamesNoSessionAnyMore)
{
   // The manual clock moves only when advanced, so idleness is measured exactly; 60,000,000 clock
   // units make one minute.
   Basalt::System::ScopedManualClock clock;
   Call(Methods().login, {Box("alice")});
   const std::string key = SessionKey();
   clock->Advance(int64_t{29} * 60'000'000);
   // 29 minutes idle keeps the session, and this call counts as use.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "alice|");
   clock->Advance(int64_t{30} * 60'000'000);
   // 30 more minutes end it. The call gets a new, anonymous session, and the old key is reported
   // as ended.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   EXPECT_THAT(Ended(), ::testing::ElementsAre(key));
   EXPECT_NE(SessionKey(), key);
}

TEST_F(WireTest, ASessionIsNotIdleWhileACallOfItRuns)
{
   Basalt::System::ScopedManualClock clock;
   Call(Methods().login, {Box("alice")});
   const std::string key = SessionKey();
   // Held on the server until Release, so the session has a call in progress.
   std::future<Outcome> pending = CallAsync(Methods().block, {Box("x")});
   ASSERT_TRUE(_echo->WaitBlocked(1));
   // An hour passes while the call is held.
   clock->Advance(int64_t{60} * 60'000'000);
   // Another client's call looks for idle sessions.
   Ref<StubAdapter> other = MakeAdapter(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get());
   other->Invoke(_echoRef.Get(), Methods().whoAmI, {});
   // No session ended, although an hour passed and another client's call ran.
   EXPECT_TRUE(Ended().empty());
   _echo->Release();
   EXPECT_FALSE(pending.get().error);
   // Idle from the end of that call.
   clock->Advance(int64_t{29} * 60'000'000);
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "alice|");
   clock->Advance(int64_t{30} * 60'000'000);
   other->Invoke(_echoRef.Get(), Methods().whoAmI, {});
   EXPECT_THAT(Ended(), ::testing::Contains(key));
   other->Close();
}

TEST_F(WireTest, ClientCertificateSubjectReachesTheSession)
{
   // Restarts the server so that it asks clients for a certificate.
   StartServer(true);
   Ref<Basalt::Crypto::KeyStore> clientIdentity = MakeIdentity("solution-user");
   Ref<StubAdapter> adapter =
      MakeAdapter(DirectSpec(_server->GetPort(), _server->GetThumbprint(), ClientContext(clientIdentity.Get()).Get()).Get());
   // The subject of the client's certificate follows the bar.
   EXPECT_EQ(Orrery::Unbox<std::string>(adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()),
             "|CN = solution-user, O = Wire Test");
   adapter->Close();
}

TEST_F(WireTest, ConcurrentCallsOnOneAdapterAndConnectionsReused)
{
   constexpr int Calls = 6;
   std::vector<std::future<Outcome>> pending;
   for (int i = 0; i < Calls; ++i) {
      // Six calls held at once on one adapter.
      pending.push_back(CallAsync(Methods().block, {Box("call" + std::to_string(i))}));
   }
   // Each held call occupies its own connection, so the server counts six.
   ASSERT_TRUE(_echo->WaitBlocked(Calls)); // every call runs at once on the server
   EXPECT_EQ(_server->GetConnectionCount(), static_cast<size_t>(Calls));
   _echo->Release();
   for (int i = 0; i < Calls; ++i) {
      Outcome outcome = pending[static_cast<size_t>(i)].get();
      ASSERT_FALSE(outcome.error);
      EXPECT_EQ(Orrery::Unbox<std::string>(outcome.result.Get()), "call" + std::to_string(i));
      // Every completion ran on a pool thread.
      EXPECT_TRUE(outcome.onPoolThread);
   }
   // Later calls reuse the connections kept.
   for (int i = 0; i < 10; ++i) {
      Call(Methods().whoAmI);
   }
   // Ten calls in sequence reuse the kept connections; none is added.
   EXPECT_EQ(_server->GetConnectionCount(), static_cast<size_t>(Calls));
}

TEST_F(WireTest, AsynchronousFaultsAndTransportFailuresReachTheCompletion)
{
   Outcome fault = CallAsync(Methods().fail, {Box("wiretest.fault.SampleFault"), Box("async")}).get();
   ASSERT_TRUE(fault.error);
   EXPECT_TRUE(fault.onPoolThread);
   // A fault comes back through the completion as its own exception type.
   EXPECT_THROW(std::rethrow_exception(fault.error), ::WireTest::SampleFault::Exception);

   // A wrong argument type is reported through the completion too, never thrown by InvokeAsync.
   Outcome wrong = CallAsync(Methods().echo, {Box(int32_t{1})}).get();
   // An int where a Sample is declared fails through the completion with TypeMismatchException,
   // not out of InvokeAsync.
   EXPECT_THROW(std::rethrow_exception(wrong.error), Basalt::TypeMismatchException);

   // Port 1, where the test expects nothing to listen, so connecting is refused.
   Ref<StubAdapter> nowhere = MakeAdapter(DirectSpec(1, _server->GetThumbprint()).Get());
   Outcome refused = CallAsync(Methods().whoAmI, {}, nowhere.Get()).get();
   EXPECT_THROW(std::rethrow_exception(refused.error), Basalt::Net::ConnectException);
}

TEST_F(WireTest, RefusedConnectionCarriesItsErrorNumber)
{
   // A port that was just free: nothing listens there.
   Orrery::SoapServer::Options options;
   options.identity = MakeIdentity("gone");
   // Started only to learn a free port and stopped at once, so nothing listens there when the
   // adapter connects.
   auto gone = std::make_unique<Orrery::SoapServer>(&_objects, options);
   gone->Start();
   const int port = gone->GetPort();
   gone->Stop();
   Ref<StubAdapter> adapter = MakeAdapter(DirectSpec(port, _server->GetThumbprint()).Get());
   try {
      adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {});
      ADD_FAILURE() << "connected";
   } catch (const Basalt::Net::ConnectException& e) {
      // The connect exception keeps the system's error number.
      EXPECT_EQ(e.GetErrorCode(), ECONNREFUSED);
   }
}

TEST_F(WireTest, ThumbprintMismatchIsRefused)
{
   std::string other = _server->GetThumbprint();
   // Swapping the first character between A and B makes the pin differ from the real thumbprint
   // whatever that character was.
   other[0] = other[0] == 'A' ? 'B' : 'A';
   Ref<StubAdapter> adapter = MakeAdapter(DirectSpec(_server->GetPort(), other).Get());
   try {
      adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {});
      ADD_FAILURE() << "accepted a wrong thumbprint";
   } catch (const Basalt::Ssl::PeerVerificationException& e) {
      // The exception reports the thumbprint the server actually presented.
      EXPECT_EQ(e.GetPeerThumbprint(), _server->GetThumbprint());
      EXPECT_THAT(e.what(), HasSubstr("thumbprint mismatch"));
   }
   EXPECT_EQ(_echo->Blocked(), 0);
}

TEST_F(WireTest, ThumbprintIsComparedWithoutCaseOrSeparators)
{
   std::string plain;
   for (char c : _server->GetThumbprint()) {
      if (c != ':') {
         // Colons are dropped and letters lowered; the cast to unsigned char keeps tolower defined
         // for any byte.
         plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
   }
   Ref<StubAdapter> adapter = MakeAdapter(DirectSpec(_server->GetPort(), plain).Get());
   EXPECT_EQ(Orrery::Unbox<std::string>(adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()), "|");
   adapter->Close();
}

X509_STORE* CaStoreOf(Basalt::Ssl::SSLContext& context)
{
   // The OpenSSL certificate store behind a context, compared by address in the test below.
   return SSL_CTX_get_cert_store(Basalt::Ssl::NativeContext(context).native_handle());
}

TEST_F(WireTest, WithoutThumbprintThePeerMustChainToTheCaBundle)
{
   TestSupport::TempDir dir;
   ScopedConfig config(dir);

   // The system's bundle does not know the test's self-signed certificate.
   config.View().SetString("ssl/caBundle", dir.File("missing.pem"));
   Ref<StubAdapter> untrusted = MakeAdapter(DirectSpec(_server->GetPort(), "").Get());
   EXPECT_THAT(FailureOf<Basalt::Ssl::PeerVerificationException>(
                  [&] { untrusted->Invoke(_echoRef.Get(), Methods().whoAmI, {}); }),
               HasSubstr("missing.pem"));

   // The server's own certificate written as the bundle; a new adapter made after the change
   // trusts the server.
   std::ofstream(dir.File("bundle.pem")) << _serverPem;
   config.View().SetString("ssl/caBundle", dir.File("bundle.pem"));
   Ref<StubAdapter> trusted = MakeAdapter(DirectSpec(_server->GetPort(), "").Get());
   EXPECT_EQ(Orrery::Unbox<std::string>(trusted->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()), "|");
   trusted->Close();
}

TEST_F(WireTest, ContextsShareOneCaStoreUntilTheBundleChanges)
{
   TestSupport::TempDir dir;
   ScopedConfig config(dir);
   std::ofstream(dir.File("bundle.pem")) << _serverPem;
   config.View().SetString("ssl/caBundle", dir.File("bundle.pem"));

   Ref<Basalt::Ssl::SSLContext> first = ClientContext();
   Ref<Basalt::Ssl::SSLContext> withCertificate = ClientContext(MakeIdentity("client").Get());
   X509_STORE* shared = CaStoreOf(*first);
   // Contexts made while the bundle is unchanged share one store, whether or not they carry a
   // client certificate.
   EXPECT_EQ(CaStoreOf(*withCertificate), shared);

   std::string otherPem;
   MakeIdentity("other", &otherPem);
   // Appended, so the bundle still holds the server's certificate after the change.
   std::ofstream(dir.File("bundle.pem"), std::ios::app) << otherPem;
   Ref<Basalt::Ssl::SSLContext> afterChange = ClientContext();
   EXPECT_NE(CaStoreOf(*afterChange), shared);
   // A context made earlier keeps the store it was made with, and still verifies against it.
   EXPECT_EQ(CaStoreOf(*first), shared) << "a context keeps the store it was made with";

   // The old context still verifies against what it was made with.
   Ref<StubAdapter> trusted = MakeAdapter(DirectSpec(_server->GetPort(), "", first.Get()).Get());
   EXPECT_EQ(Orrery::Unbox<std::string>(trusted->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()), "|");
   trusted->Close();
}

// Under TLS 1.2 the served endpoint takes ECDHE with an AEAD suite only, in its own order.
TEST_F(WireTest, Tls12ServedEndpointTakesOnlyAeadSuites)
{
   struct CipherCase {
      std::string offered;
      std::string chosen; // empty: the handshake fails
   };
   const std::vector<CipherCase> cases = {
      {"ECDHE-ECDSA-AES128-SHA", ""},
      {"ECDHE-ECDSA-AES256-SHA384", ""},
      {"AES128-GCM-SHA256", ""},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
   };
   for (const CipherCase& c : cases) {
      boost::asio::io_context io;
      boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
      // The client is held to TLS 1.2 and offers only the listed suites.
      SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
      // Gives 1 only when at least one listed suite is usable; otherwise the case itself is wrong.
      ASSERT_EQ(SSL_CTX_set_cipher_list(tls.native_handle(), c.offered.c_str()), 1) << c.offered;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
      stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_server->GetPort())});
      boost::system::error_code error;
      stream.handshake(boost::asio::ssl::stream_base::client, error);
      if (c.chosen.empty()) {
         EXPECT_TRUE(error) << c.offered << " was accepted";
      } else {
         ASSERT_FALSE(error) << c.offered << ": " << error.message();
         // With three suites offered, the server picks the 256-bit GCM suite although the client
         // listed the 128-bit one first, so the server's order decides.
         EXPECT_EQ(SSL_get_cipher_name(stream.native_handle()), c.chosen) << c.offered;
      }
   }
}

// ---- Under load ----

// Without descriptors the server cannot take a connection: it pauses on the clock instead of
// retrying at once (a spinning core), serves the connections it has, and takes the waiting client
// once descriptors are free again.
TEST_F(WireTest, AcceptingPausesWhileDescriptorsRunOut)
{
   // With the clock held still, the server's pause between accept attempts cannot end until the
   // test advances it.
   Basalt::System::ScopedManualClock clock;
   Call(Methods().whoAmI); // its connection is open before the descriptors run out
   const std::string port = std::to_string(_server->GetPort());
   RawConnection waiting;
   {
      AcceptsFailing exhausted;
      // The kernel completes the TCP connection into the listen queue, but every accept fails
      // while the flag is set.
      waiting.Connect(_server->GetPort()); // the kernel completes it; the server cannot take it
      ASSERT_TRUE(_log.Writer().WaitFor("Cannot accept connections on port " + port +
                                        ": Too many open files; retrying after pauses"));
      // The connection opened before the failures still serves calls.
      EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
      // Exactly one failed attempt shows the server waited for the clock instead of retrying in a
      // loop.
      EXPECT_EQ(exhausted.Failed(), 1) << "accepting went on while the clock stood still";
   }
   // The flag is down once exhausted is gone. One second of clock, 1,000,000 units, lets the
   // server try again and take the waiting connection.
   clock->Advance(1'000'000);
   ASSERT_FALSE(waiting.Handshake());
   // 404 because the path is unknown; what matters is that the waiting client is served.
   EXPECT_EQ(waiting.Exchange("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 404);
   EXPECT_TRUE(_log.Writer().WaitFor("Accepting connections on port " + port + " again after 1 failed attempts"));
}

// Connections past the limit are closed at once, with one line for the run of them; a connection
// that ends makes room for the next.
TEST_F(WireTest, ConnectionsPastTheLimitAreClosedAtOnce)
{
   // A limit of two connections, applied when the server starts.
   StartServerWith({{"soap/server/maxConnections", 2}});
   const int port = _server->GetPort();
   RawConnection first(port);
   RawConnection second(port);
   for (int i = 0; i < 2; ++i) {
      RawConnection refused;
      refused.Connect(port);
      // Each connection past the limit is closed before its TLS handshake can finish.
      EXPECT_TRUE(refused.Handshake()) << "connection " << i << " past the limit was served";
   }
   // Two refused connections produce a single log line.
   EXPECT_EQ(_log.Writer().Count("Port " + std::to_string(port) +
                                 " has 2 connections open, its limit: new connections are closed at once until one ends"),
             1u);
   // Dropping the held connections makes room, and the adapter's next call connects.
   _server->DropConnections();
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
}

// A client that sends a request bit by bit cannot hold its connection: once the request has
// begun, its header and then its body must each arrive within their limits, or the client is told
// 408 and the connection ends.
TEST_F(WireTest, RequestsThatDoNotArriveInTimeEndTheirConnection)
{
   // 200 ms each for the header and for the body, counted once a request has begun.
   StartServerWith({{"soap/server/headerTimeoutMs", 200}, {"soap/server/bodyTimeoutMs", 200}});
   const std::string header = "POST /sdk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n";
   // First the first 20 bytes of the header, then the whole header with a body far shorter than
   // its stated length of 100.
   for (const std::string& part : {header.substr(0, 20), header + "<soapenv:Envelope"}) {
      RawConnection raw(_server->GetPort());
      raw.Send(part);
      EXPECT_EQ(raw.Answer().result_int(), 408) << part;
      EXPECT_TRUE(raw.ClosedByPeer()) << part;
   }
   // A whole request is served as before.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
}

// A client that stops taking a large answer holds neither the call thread that writes it nor its
// connection: each write of an answer must be taken within its limit, or the connection ends.
TEST_F(WireTest, AnAnswerTheClientStopsTakingEndsItsConnectionAndFreesItsCallThread)
{
   StartServerWith({{"soap/server/answerTimeoutMs", 200}, {"soap/server/maxCallThreads", 1}});
   RawConnection raw;
   // A small receive window set before connecting, so the server's writes soon wait on this side,
   // which never reads.
   raw.SetReceiveBuffer(4096);
   raw.Connect(_server->GetPort());
   ASSERT_FALSE(raw.Handshake());
   // 200,000 items are far more than the window holds, so the server's write stalls.
   raw.Send(ListRequest(200'000)); // megabytes against a window of a few pages; never read
   ASSERT_TRUE(_log.Writer().WaitFor("A SOAP answer was not taken by its client in time; its connection ends"));
   // The one call thread wrote the answer nobody read: it is free again.
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   boost::system::error_code error;
   const auto answer = raw.Answer(&error);
   // What arrived before the connection ended is an answer cut off, not a complete one.
   EXPECT_TRUE(error == boost::beast::http::error::partial_message ||
               error == boost::asio::ssl::error::stream_truncated)
      << "the answer ends cut off: " << error.message() << " after " << answer.body().size() << " bytes";
}

// Outcomes of calls in the order they arrive. Completions hold it: a failed test may leave calls
// behind.
class Arrivals : public std::enable_shared_from_this<Arrivals> {
public:
   Orrery::StubAdapter::Completion Completion()
   {
      // Captures a shared_ptr to this object so a late completion still finds it alive. Arrivals
      // must be owned by a shared_ptr, or shared_from_this throws.
      return [self = shared_from_this()](Ref<Any> result, std::exception_ptr error) {
         std::lock_guard<std::mutex> lock(self->_mutex);
         self->_outcomes.push_back({result, std::move(error)});
         self->_arrived.notify_all();
      };
   }
   // The first count outcomes. The limit, in real time, only keeps a broken test from hanging.
   std::vector<std::pair<Ref<Any>, std::exception_ptr>> WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      // Waits up to 20 seconds for count outcomes. It returns at most count, and fewer if the wait
      // timed out.
      EXPECT_TRUE(_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return _outcomes.size() >= count; }));
      return {_outcomes.begin(), _outcomes.begin() + static_cast<ptrdiff_t>(std::min(count, _outcomes.size()))};
   }

private:
   std::mutex _mutex;
   std::condition_variable _arrived;
   std::vector<std::pair<Ref<Any>, std::exception_ptr>> _outcomes;
};

// With every call thread busy and the queue full, a call is answered at once with a fault that
// says so; the queued call runs once a thread is free.
TEST_F(WireTest, CallsPastTheThreadsAndTheQueueAreAnsweredBusy)
{
   // Two call threads and a queue of one.
   StartServerWith({{"soap/server/maxCallThreads", 2}, {"soap/server/maxQueuedCalls", 1}});
   std::future<Outcome> first = CallAsync(Methods().block, {Box("first")});
   std::future<Outcome> second = CallAsync(Methods().block, {Box("second")});
   // Both threads are now held by first and second.
   ASSERT_TRUE(_echo->WaitBlocked(2));

   auto arrivals = std::make_shared<Arrivals>();
   for (const char* key : {"a", "b", "c"}) {
      // One of the three calls takes the queue slot and the other two are turned away. Which call
      // goes where depends on arrival order, so only the kinds of outcome are checked.
      _adapter->InvokeAsync(_echoRef.Get(), Methods().block, {Box(key)}, arrivals->Completion());
   }
   // The queued call cannot finish before the release, so the first two outcomes are the two
   // refusals.
   for (const auto& [result, error] : arrivals->WaitFor(2)) {
      EXPECT_THAT(FailureOf<Orrery::Fault::SystemError::Exception>([&] { std::rethrow_exception(error); }),
                  HasSubstr("The server is busy"));
   }
   // The two refusals share one log line.
   EXPECT_EQ(_log.Writer().Count("SOAP calls turned away: 2 call threads busy and 1 calls queued"), 1u);

   _echo->Release();
   const auto all = arrivals->WaitFor(3);
   ASSERT_EQ(all.size(), 3u);
   // The third outcome is the queued call, which ran once a thread was free.
   EXPECT_FALSE(all[2].second) << "the queued call was not run";
   EXPECT_EQ(Orrery::Unbox<std::string>(first.get().result.Get()), "first");
   EXPECT_EQ(Orrery::Unbox<std::string>(second.get().result.Get()), "second");
}

// Admission of calls to the threads, at each state of the threads and the queue.
TEST(CallThreadsTest, RunsQueuesOrRefuses)
{
   using Admission = Orrery::Wire::CallThreads::Admission;
   // Two threads and a queue of one, as in the test above, but without a server.
   Orrery::Wire::CallThreads threads(2, 1);
   std::mutex mutex;
   std::condition_variable changed;
   bool released = false;
   int done = 0;
   // Holds its thread until released, then counts itself done and wakes the waiting test.
   auto blocking = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return released; });
      ++done;
      changed.notify_all();
   };
   // Run reports the admission at once: two calls run, the third queues, the fourth is refused.
   EXPECT_EQ(threads.Run(blocking), Admission::Running);
   EXPECT_EQ(threads.Run(blocking), Admission::Running);
   EXPECT_EQ(threads.Run(blocking), Admission::Queued);
   EXPECT_EQ(threads.Run(blocking), Admission::Busy);
   {
      std::unique_lock<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
      // Three calls finish: the two that ran and the queued one; the refused call never runs.
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done == 3; }))
         << "the queued call did not run";
   }
   threads.Stop();
   // After Stop, every call is refused as Stopped.
   EXPECT_EQ(threads.Run(blocking), Admission::Stopped);
}

TEST_F(WireTest, DroppedConnectionIsAConnectionErrorAndTheNextCallReconnects)
{
   std::future<Outcome> pending = CallAsync(Methods().block, {Box("x")});
   ASSERT_TRUE(_echo->WaitBlocked(1));
   // The held call's connection is dropped under it.
   _server->DropConnections();
   Outcome outcome = pending.get();
   ASSERT_TRUE(outcome.error);
   EXPECT_THROW(std::rethrow_exception(outcome.error), Basalt::Net::ConnectionClosedException);
   // Lets the server's side of the held call return.
   _echo->Release();
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   // Idle connections dropped by the server are not reused.
   _server->DropConnections();
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
}

TEST_F(WireTest, CallTimeLimitEndsAWaitingCall)
{
   Ref<StubAdapter> impatient =
      MakeAdapter(DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get(), "/sdk", int64_t{100000});
   // Block is not released within the limit, so the call ends with a timeout; TearDown releases
   // the server's side later.
   EXPECT_THROW(impatient->Invoke(_echoRef.Get(), Methods().block, {Box("slow")}), Basalt::Net::SocketTimeoutException);
   impatient->Close();
}

TEST_F(WireTest, CloseCancelsCallsInProgressAndRefusesLaterOnes)
{
   std::future<Outcome> pending = CallAsync(Methods().block, {Box("x")});
   ASSERT_TRUE(_echo->WaitBlocked(1));
   _adapter->Close();
   // Close fails the call in progress with CanceledException through its completion.
   EXPECT_THROW(std::rethrow_exception(pending.get().error), Basalt::CanceledException);
   // After Close the adapter refuses new calls.
   EXPECT_THROW(Call(Methods().whoAmI), Basalt::InvalidStateException);
}

TEST_F(WireTest, CallHookCanFailOrDelayCalls)
{
   std::atomic<int> seen{0};
   // The hook runs for each call before the method; a fault it throws is the call's answer.
   _server->SetCallHook([&](const Orrery::SoapServer::CallInfo& call) {
      // The atomic counter makes only the first call fail.
      if (seen++ == 0) {
         Orrery::ThrowFault<Orrery::Fault::NotImplemented>("injected");
      }
      EXPECT_EQ(call.method.name, "WhoAmI");
      EXPECT_NE(call.session, nullptr);
   });
   EXPECT_THROW(Call(Methods().whoAmI), Orrery::Fault::NotImplemented::Exception);
   EXPECT_EQ(Orrery::Unbox<std::string>(Call(Methods().whoAmI).Get()), "|");
   _server->SetCallHook(nullptr);
}

TEST_F(WireTest, BlockingCallOnAnEventThreadIsRefused)
{
   std::promise<bool> refused;
   // Runs the synchronous call on an event service thread, where a blocking call is refused with
   // WrongThreadException.
   Basalt::System::GetEventService()->Post([&] {
      try {
         Call(Methods().whoAmI);
         refused.set_value(false);
      } catch (const Basalt::WrongThreadException&) {
         refused.set_value(true);
      }
   });
   // Blocks the test thread until the posted task has recorded its outcome.
   EXPECT_TRUE(refused.get_future().get());
}

// ---- Through the front port ----

class TunnelTest : public WireTest {
protected:
   void SetUp() override
   {
      WireTest::SetUp();
      _proxy = std::make_unique<Orrery::TunnelProxy>(Orrery::TunnelProxy::Options{});
      // Two targets, a path and a host:port, both lead to the same server.
      _proxy->AddTarget("/sdkTunnel", "127.0.0.1", _server->GetPort());
      _proxy->AddTarget("dr1:8085", "127.0.0.1", _server->GetPort());
      _proxy->Start();
   }
   void TearDown() override
   {
      // The proxy is stopped before the server behind it.
      _proxy->Stop();
      WireTest::TearDown();
   }

   Ref<Basalt::Http::ConnectionSpec> TunnelSpec(const std::string& target, const std::string& thumbprint)
   {
      Ref<Basalt::Http::ConnectionSpec> spec;
      // A TLS connection to the server, tunnelled through the proxy's port to the named target and
      // pinned to the thumbprint.
      Basalt::Http::CreateTunneledSSLConnectionSpec("127.0.0.1", _proxy->GetPort(), target, ClientContext().Get(), true,
                                                    thumbprint, spec);
      return spec;
   }

   // What the front port answers to a raw request.
   std::string RawAnswer(const std::string& request)
   {
      boost::asio::io_context context;
      boost::asio::ip::tcp::socket socket(context);
      // Plain TCP with no TLS, so the proxy's own HTTP answers can be read.
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_proxy->GetPort())});
      boost::asio::write(socket, boost::asio::buffer(request));
      std::string answer;
      boost::system::error_code error;
      // read_until may read past the blank line; only the head is returned. On error it gives 0,
      // so the result is empty.
      const size_t head = boost::asio::read_until(socket, boost::asio::dynamic_buffer(answer), "\r\n\r\n", error);
      return answer.substr(0, head);
   }

   std::unique_ptr<Orrery::TunnelProxy> _proxy;
};

TEST_F(TunnelTest, CallsThroughTheTunnelToAPathAndToHostPort)
{
   for (const std::string target : {"/sdkTunnel", "dr1:8085"}) {
      // The target given to MakeAdapter decides which of the two mappings is used.
      Ref<StubAdapter> adapter = MakeAdapter(TunnelSpec(target, _server->GetThumbprint()).Get(), target);
      adapter->Invoke(_echoRef.Get(), Methods().login, {Box("tunneller")});
      // The login is seen by the next call, so the session cookie survives the tunnel.
      EXPECT_EQ(Orrery::Unbox<std::string>(adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {}).Get()), "tunneller|");
      // Both calls went through one kept tunnel.
      EXPECT_EQ(_proxy->GetConnectionCount(), 1u) << target; // one tunnel, kept
      adapter->Close();
   }
}

TEST_F(TunnelTest, UnknownTargetAndOtherMethodsAreRefused)
{
   // A target the proxy was not given is refused with 404, which the adapter reports as an
   // HttpException.
   Ref<StubAdapter> adapter = MakeAdapter(TunnelSpec("evil.example:443", _server->GetThumbprint()).Get());
   try {
      adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {});
      ADD_FAILURE() << "tunnelled to an unknown target";
   } catch (const Basalt::Http::HttpException& e) {
      EXPECT_EQ(e.GetStatus(), 404);
   }
   // GET is refused with 501; a CONNECT to an unknown target gets 404; bytes that are not HTTP get
   // 400. A CONNECT to a known path is established.
   EXPECT_THAT(RawAnswer("GET /sdkTunnel HTTP/1.1\r\nHost: x\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 501 "));
   EXPECT_THAT(RawAnswer("CONNECT elsewhere:22 HTTP/1.1\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 404 "));
   EXPECT_THAT(RawAnswer("\x16\x03\x01 not http\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 400 "));
   EXPECT_THAT(RawAnswer("CONNECT /sdkTunnel HTTP/1.1\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 Connection established\r\n"));
}

TEST_F(TunnelTest, ThumbprintIsCheckedInsideTheTunnel)
{
   std::string other = _server->GetThumbprint();
   other[1] = other[1] == 'A' ? 'B' : 'A';
   // A wrong pin fails the call through the tunnel just as it does on a direct connection.
   Ref<StubAdapter> adapter = MakeAdapter(TunnelSpec("/sdkTunnel", other).Get(), "/sdkTunnel");
   EXPECT_THROW(adapter->Invoke(_echoRef.Get(), Methods().whoAmI, {}), Basalt::Ssl::PeerVerificationException);
}

TEST_F(TunnelTest, DroppedTunnelIsAConnectionError)
{
   Ref<StubAdapter> adapter = MakeAdapter(TunnelSpec("/sdkTunnel", _server->GetThumbprint()).Get(), "/sdkTunnel");
   std::future<Outcome> pending = CallAsync(Methods().block, {Box("x")}, adapter.Get());
   ASSERT_TRUE(_echo->WaitBlocked(1));
   // Dropping the proxy's connections ends the tunnel under a held call.
   _proxy->DropConnections();
   EXPECT_THROW(std::rethrow_exception(pending.get().error), Basalt::Net::ConnectionClosedException);
   adapter->Close();
}

TEST(TunnelRequestTest, HeadsAreReadOrRefused)
{
   Orrery::TunnelRequest request;
   size_t length = 0;
   const std::string head = "CONNECT dr1:8085 HTTP/1.1\r\nHost: dr1:8085\r\n\r\n";
   // Bytes after the blank line belong to the tunnel, so length stops at the end of the head.
   ASSERT_EQ(Orrery::ParseTunnelRequest(head + "\x16\x03", request, length), Orrery::TunnelRequestStatus::Complete);
   EXPECT_EQ(request.method, "CONNECT");
   EXPECT_EQ(request.target, "dr1:8085");
   EXPECT_EQ(length, head.size());
   // No blank line yet, so more bytes are needed.
   EXPECT_EQ(Orrery::ParseTunnelRequest("CONNECT /sdkTunnel HTTP/1.0\r\n", request, length),
             Orrery::TunnelRequestStatus::Incomplete);
   // A request line without a target is malformed.
   EXPECT_EQ(Orrery::ParseTunnelRequest("CONNECT\r\n\r\n", request, length), Orrery::TunnelRequestStatus::Malformed);
   // MaxTunnelRequestHead bytes without an end of head are refused rather than waited on.
   EXPECT_EQ(Orrery::ParseTunnelRequest(std::string(Orrery::MaxTunnelRequestHead, 'A'), request, length),
             Orrery::TunnelRequestStatus::Malformed);
}

// A peer that vanished without a word (a half-open link) must show as a failed read: client
// connections probe their peer while idle.
TEST(ClientConnectionTest, AnIdleConnectionProbesItsPeer)
{
   boost::asio::io_context io;
   // Port 0 lets the system pick a free port. Nothing accepts, but the kernel completes the TCP
   // connection, so opening succeeds.
   boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
   Ref<Basalt::Http::ConnectionSpec> spec;
   Basalt::Http::CreateTCPConnectionSpec("127.0.0.1", acceptor.local_endpoint().port(), spec);
   std::promise<std::unique_ptr<Basalt::Net::Stream>> opened;
   Basalt::Http::AsyncOpen(dynamic_cast<const Basalt::Http::Endpoint&>(*spec), std::chrono::seconds(20),
                           [&opened](std::exception_ptr error, std::unique_ptr<Basalt::Net::Stream> stream) {
                              // Turns the completion into a promise, so get either returns the
                              // stream or rethrows the error.
                              error ? opened.set_exception(error) : opened.set_value(std::move(stream));
                           });
   const std::unique_ptr<Basalt::Net::Stream> stream = opened.get_future().get();
   const int fd = stream->Tcp().socket().native_handle();
   auto option = [fd](int level, int name) {
      int value = 0;
      socklen_t size = sizeof value;
      EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
      return value;
   };
   // Keepalive probing is on, with its idle time, interval and probe count set to the library's
   // constants.
   EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
   EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), Basalt::Net::KeepAliveIdleSeconds);
   EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), Basalt::Net::KeepAliveIntervalSeconds);
   EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), Basalt::Net::KeepAliveProbes);
}

} // namespace
