/*
 * Sends managed-object method calls as SOAP requests over HTTP POST and turns the answers into
 * values. Invoke blocks its caller on a handoff that the user agent's callback fills. InvokeAsync
 * instead passes the answer to a pool thread and reports through the completion. Both paths share
 * Send, which builds and posts the request, and Read, which checks the status, parses the body and
 * applies the filter. Every adapter field is fixed at construction, so concurrent calls share no
 * changing state.
 */
#include <orrery/soapStubAdapter.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/soap.h>

#include <basalt/net/transport.h>
#include <basalt/threadPool.h>

namespace Orrery {

namespace {

using Basalt::Http::Response;

// How long an ordinary call waits for its answer when the adapter's maker does not say: a server
// that hangs must not hold its caller for ever. The setting is read once.
std::chrono::microseconds DefaultCallLimit()
{
   // The setting is in milliseconds and defaults to 300000, which is five minutes; the
   // function-local static reads it on the first ordinary call only.
   static const std::chrono::microseconds limit =
      std::chrono::milliseconds(Basalt::Net::PositiveSetting("soap/callTimeoutMs", 300000));
   return limit;
}

// A long poll waits for a change by design; it ends through a cancel or a dropped connection.
bool IsLongPoll(const MethodInfo& method)
{
   return &method == &Core::PropertyCollector::WaitForUpdatesMethod();
}

class SoapStubAdapter : public StubAdapter, public Basalt::ObjectImpl {
public:
   SoapStubAdapter(Basalt::Http::UserAgentImpl* agent, std::string path, Version* version,
                   Basalt::Service::Logger* logger, ResultFilter filter, std::optional<int64_t> timeoutMicros)
      : _agent(agent),
        _path(path.empty() || path[0] != '/' ? "/" : std::move(path)),
        _version(version),
        _logger(logger),
        _filter(std::move(filter)),
        _limit(timeoutMicros ? std::chrono::microseconds(*timeoutMicros) : DefaultCallLimit())
   {}

   Basalt::Ref<Any> Invoke(MoRef* object, const MethodInfo& method, Arguments args) override
   {
      Basalt::Net::CheckMayBlock("A SOAP call");
      Basalt::Net::Handoff<Response> answer;
      // The handler captures a local by reference, which holds only because Get below does not
      // return until the handler has run.
      Send(object, method, args, [&answer](std::exception_ptr error, Response response) {
         answer.Set(std::move(error), std::move(response));
      });
      return Read(method, answer.Get());
   }

   void InvokeAsync(MoRef* object, const MethodInfo& method, Arguments args, Completion done) override
   {
      // The reference keeps the adapter, with its filter and user agent, alive until the queued
      // work has read the answer, even if the caller drops it meanwhile.
      Basalt::Ref<SoapStubAdapter> self(this);
      auto finish = std::make_shared<Completion>(std::move(done));
      // The answer is read on a pool thread: a large one must not hold up an event thread.
      // The error moves along without copies, so that only the completion's receiver holds it.
      auto deliver = [self, &method, finish](std::exception_ptr error, Response response) {
         auto answer = std::make_shared<std::pair<std::exception_ptr, Response>>(std::move(error), std::move(response));
         Basalt::System::GetThreadPool()->QueueWork([self, &method, finish, answer] {
            Basalt::Ref<Any> result;
            std::exception_ptr failure = std::move(answer->first);
            if (!failure) {
               try {
                  // Read runs here, away from the thread that delivered the response; a parse or
                  // filter exception becomes the completion's failure instead of leaving the pool
                  // thread.
                  result = self->Read(method, std::move(answer->second));
               } catch (...) {
                  failure = std::current_exception();
               }
            }
            (*finish)(std::move(result), std::move(failure));
         });
      };
      try {
         Send(object, method, args, deliver);
      } catch (...) {
         // A failure thrown while building or sending takes the same route as a transport error,
         // so the caller learns of it through done rather than as an exception from InvokeAsync.
         deliver(std::current_exception(), Response());
      }
   }

   void Close() override { _agent->Close(); }

private:
   void Send(MoRef* object, const MethodInfo& method, const Arguments& args, Basalt::Http::ExchangeHandler done)
   {
      Basalt::Http::Request request;
      request.method = boost::beast::http::verb::post;
      request.target = _path;
      request.contentType = "text/xml; charset=utf-8";
      // The action is the versioned WSDL namespace, such as "urn:cairn25/2.5", while the body is
      // written in the unversioned XML namespace, "urn:cairn25".
      request.soapAction = _version->GetWsdlNamespace();
      request.body = Soap::SerializeRequest(_version->GetXmlNamespace(), *object, method, args);
      if (_logger != nullptr) {
         Basalt::Service::LogInternal(_logger.Get(), 7, "SOAP call %1 on %2", method.name, object->ToString());
      }
      // A long poll is posted with no time limit; every other call is cut off after _limit.
      _agent->AsyncExchange(std::move(request), IsLongPoll(method) ? std::nullopt : std::optional(_limit),
                            std::move(done));
   }

   Basalt::Ref<Any> Read(const MethodInfo& method, Response response)
   {
      // Only 200 and 500 bodies are parsed; 500 is let through because SOAP faults travel with
      // that status.
      if (response.status != Basalt::Http::HTTP_OK && response.status != Basalt::Http::HTTP_INTERNAL_SERVER_ERROR) {
         throw Basalt::Http::HttpException("SOAP call " + method.name + " answered with HTTP status " +
                                              std::to_string(response.status),
                                           response.status);
      }
      Basalt::Ref<Any> result;
      try {
         result = Soap::ParseResponse(std::move(response.body), method);
      } catch (const Soap::MalformedMessageException& e) {
         // A 500 whose body is no readable SOAP message becomes an HTTP failure carrying the
         // status, while a malformed 200 keeps the parser's own exception.
         if (response.status != Basalt::Http::HTTP_OK) {
            throw Basalt::Http::HttpException("SOAP call " + method.name + " failed with HTTP status 500: " + e.what(),
                                              response.status);
         }
         throw;
      }
      if (_filter) {
         _filter(method, result);
      }
      return result;
   }

   const Basalt::Ref<Basalt::Http::UserAgentImpl> _agent;
   const std::string _path;
   const Basalt::Ref<Version> _version;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
   const ResultFilter _filter;
   const std::chrono::microseconds _limit; // of ordinary calls
};

} // namespace

void CreateSoapStubAdapter(Basalt::Http::UserAgent* userAgent, const std::string& path, Version* version,
                           Basalt::Service::Logger* logger, ResultFilter resultFilter,
                           std::optional<int64_t> callTimeoutMicros, Basalt::Ref<StubAdapter>& out)
{
   // Only the runtime's own user agent is accepted; any other implementation, a null agent or a
   // null version is refused before anything is built, and out is left unchanged.
   auto* agent = dynamic_cast<Basalt::Http::UserAgentImpl*>(userAgent);
   if (agent == nullptr || version == nullptr) {
      throw Basalt::InvalidArgumentException("A SOAP stub adapter needs a user agent of the runtime and a version");
   }
   out = new SoapStubAdapter(agent, path, version, logger, std::move(resultFilter), callTimeoutMicros);
}

} // namespace Orrery
