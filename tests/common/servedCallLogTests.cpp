// Lines logged while this process serves a call, or continues a caller's work on an event thread,
// name the caller's session.

#include "../orrery/wireTestTypes.h"

#include <support/soapLoopback.h>

#include <common/sessionWriter.h>

#include <basalt/eventService.h>
#include <basalt/logger.h>
#include <orrery/adapterServer.h>
#include <orrery/soapServer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>

namespace {

using Basalt::Ref;
using ::testing::HasSubstr;
using ::testing::Not;

// Gathers every byte written through it so a test can read the whole log afterwards; the mutex
// lets server threads write while the test thread reads.
class Collector : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   using Writer::Write;
   void Write(const char* buffer, size_t length) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _bytes.append(buffer, length);
   }
   // Returns a copy taken under the lock, so the caller gets a consistent snapshot.
   std::string Bytes() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _bytes;
   }

private:
   mutable std::mutex _mutex;
   std::string _bytes;
};

// Logs a two-line message (the second line is the one that carries the tag) from inside each call.
class LoggingEcho : public WireTest::Echo {
public:
   LoggingEcho(Basalt::Service::Logger* logger) : Echo("echo-1"), _logger(logger) {}

   // The caller's name is the call's first argument; the line is logged before delegating, while
   // the call is still being served.
   void _Invoke(const Orrery::MethodInfo& method, Orrery::Arguments& args, Ref<Orrery::Any>& result) override
   {
      const std::string caller = Orrery::Unbox<std::string>(args[0].Get());
      // The embedded newline makes two lines, and the tests look for the tag on the second.
      Basalt::Service::LogInternal(_logger.Get(), 3, "serving\ncall from %1", caller);
      Echo::_Invoke(method, args, result);
   }

private:
   const Ref<Basalt::Service::Logger> _logger;
};

class ServedCallLogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The SessionWriter forwards to the Collector and is attached before the server starts, so
      // every served call is captured.
      _logger->AddWriter(Ref<Dr::SessionWriter>(new Dr::SessionWriter(_lines.Get(), nullptr)).Get());
      _objects.RegisterObject(_echo.Get());
      Orrery::SoapServer::Options options;
      options.identity = TestSupport::MakeIdentity("localhost");
      _server = std::make_unique<Orrery::SoapServer>(&_objects, options);
      _server->Start();
   }

   void TearDown() override { _server->Stop(); }

   Ref<Orrery::StubAdapter> Client()
   {
      // Each adapter opens its own connection to this server's port and thumbprint, so the tests
      // can tell callers apart.
      return TestSupport::MakeAdapter(TestSupport::DirectSpec(_server->GetPort(), _server->GetThumbprint()).Get());
   }

   void CallAs(Orrery::StubAdapter* client, const std::string& caller)
   {
      // One boxed string argument, which LoggingEcho reads back as args[0].
      client->Invoke(_echoRef.Get(), WireTest::Methods().echoAny, {Orrery::Box(caller)});
   }

   Ref<Collector> _lines{new Collector};
   Ref<Basalt::Service::Logger> _logger{new Basalt::Service::Logger("served", nullptr, 7)};
   Orrery::AdapterServer _objects;
   // Declared after _logger, so member initialisation order guarantees the logger exists when it
   // is handed over here.
   Ref<LoggingEcho> _echo{new LoggingEcho(_logger.Get())};
   // Uses the same id, "echo-1", that LoggingEcho passes to Echo.
   Ref<Orrery::MoRef> _echoRef{new Orrery::MoRef("wiretest.Echo", "echo-1")};
   std::unique_ptr<Orrery::SoapServer> _server;
};

TEST_F(ServedCallLogTest, LinesLoggedWhileServingACallCarryTheCallersSessionTag)
{
   Ref<Orrery::StubAdapter> first = Client();
   Ref<Orrery::StubAdapter> second = Client();
   CallAs(first.Get(), "first");
   CallAs(second.Get(), "second");
   CallAs(first.Get(), "first again");
   first->Close();
   second->Close();
   const std::string log = _lines->Bytes();
   EXPECT_THAT(log, HasSubstr("\r\n[#1] call from first\r\n"));
   EXPECT_THAT(log, HasSubstr("\r\n[#2] call from second\r\n"));
   EXPECT_THAT(log, HasSubstr("\r\n[#1] call from first again\r\n"));
   EXPECT_THAT(log, Not(HasSubstr("[??]")));
}

TEST_F(ServedCallLogTest, WorkPostedToAnEventThreadCarriesThePostersSession)
{
   std::promise<void> logged;
   Ref<Orrery::Session> session(new Orrery::Session("posting-session", "user"));
   // The activation is set only around Post and cleared at once, so the expected tag can only come
   // from what Post kept, not from the thread.
   Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(session.Get())).Get());
   Basalt::System::GetEventService()->Post([&] {
      Basalt::Service::LogInternal(_logger.Get(), 3, "completion\nfor the poster");
      logged.set_value();
   });
   Orrery::SetCurrentActivation(nullptr);
   // Waits for the posted task before reading; this test's fresh writer numbers its first session
   // #1.
   logged.get_future().wait();
   EXPECT_THAT(_lines->Bytes(), HasSubstr("\r\n[#1] for the poster\r\n"));
}

} // namespace
