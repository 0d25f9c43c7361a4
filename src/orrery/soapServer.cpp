#include <orrery/soapServer.h>

#include "listener.h"
#include "sessionTable.h"

#include <orrery/faults.h>
#include <orrery/soap.h>

#include <basalt/runtimeThread.h>
#include <basalt/stringUtil.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace Orrery {

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// A request body larger than this is refused: no call needs more.
constexpr uint64_t MaxRequestBytes = uint64_t{64} << 20;
// How long a connection may take to finish its TLS handshake, and lie idle between calls.
constexpr std::chrono::seconds HandshakeLimit{30};
constexpr std::chrono::minutes IdleLimit{10};
// Threads kept waiting for calls; more are made while calls block, and leave when done.
constexpr size_t IdleCallThreads = 4;
const std::string FallbackNamespace = "urn:orrery";

// Threads that run calls. Each call gets a thread at once: a waiting call never waits for
// another one to return.
class CallThreads {
public:
   using Work = std::function<void()>;

   // False once stopped: work is refused.
   bool Run(Work work)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_stopped) {
         return false;
      }
      _queue.push_back(std::move(work));
      if (_idle < _queue.size()) {
         _threads.emplace_back([this] { Serve(); });
      } else {
         _wake.notify_one();
      }
      return true;
   }

   // Runs what is queued, then waits for every thread to end.
   void Stop()
   {
      std::vector<std::thread> threads;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _stopped = true;
         _wake.notify_all();
         threads.swap(_threads);
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      std::lock_guard<std::mutex> lock(_mutex);
      for (std::thread& thread : _finished) {
         thread.join();
      }
      _finished.clear();
   }

   ~CallThreads() { Stop(); }

private:
   void Serve()
   {
      // Calls run library code for their callers: lines logged here name the caller's session.
      Basalt::System::AdoptThisThread();
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         if (!_queue.empty()) {
            Work work = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            work();
            lock.lock();
            continue;
         }
         if (_stopped || _idle >= IdleCallThreads) {
            break;
         }
         ++_idle;
         _wake.wait(lock, [this] { return _stopped || !_queue.empty(); });
         --_idle;
      }
      RetireLocked();
   }

   // A thread that leaves moves itself to the finished list; the next one to leave joins it.
   void RetireLocked()
   {
      const auto self = std::this_thread::get_id();
      for (std::thread& thread : _finished) {
         thread.join();
      }
      _finished.clear();
      for (auto it = _threads.begin(); it != _threads.end(); ++it) {
         if (it->get_id() == self) {
            _finished.push_back(std::move(*it));
            _threads.erase(it);
            break;
         }
      }
   }

   std::mutex _mutex;
   std::condition_variable _wake;
   std::deque<Work> _queue;
   std::vector<std::thread> _threads;
   std::vector<std::thread> _finished;
   size_t _idle = 0;
   bool _stopped = false;
};

// The value of cookie name in a Cookie header, or empty.
std::string CookieValue(std::string_view header, const std::string& name)
{
   while (!header.empty()) {
      const size_t end = std::min(header.find(';'), header.size());
      std::string_view pair = header.substr(0, end);
      header.remove_prefix(std::min(end + 1, header.size()));
      while (!pair.empty() && pair.front() == ' ') {
         pair.remove_prefix(1);
      }
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
         return std::string(pair.substr(name.size() + 1));
      }
   }
   return std::string();
}

// SOAP 1.1 travels as text/xml, whatever its parameters (a charset).
bool IsSoapContentType(std::string_view value)
{
   value = value.substr(0, value.find(';'));
   while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
   }
   while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
   }
   return boost::beast::iequals(boost::beast::string_view(value.data(), value.size()), "text/xml");
}

Basalt::Ref<MethodFault> FaultFor(const std::exception& error)
{
   if (auto* fault = dynamic_cast<const MethodFault::Exception*>(&error)) {
      return Basalt::Ref<MethodFault>(fault->GetFault());
   }
   if (dynamic_cast<const Soap::MalformedMessageException*>(&error) != nullptr) {
      Basalt::Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest);
      fault->SetFaultMessage(error.what());
      return fault;
   }
   Basalt::Ref<Fault::SystemError> fault(new Fault::SystemError);
   fault->SetReason(error.what());
   fault->SetFaultMessage("A general system error occurred: " + std::string(error.what()));
   return fault;
}

} // namespace

struct SoapServer::Impl : std::enable_shared_from_this<SoapServer::Impl> {
   Impl(AdapterServer* server, Options options)
      : server(server),
        options(std::move(options)),
        logger(this->options.logger ? this->options.logger : Basalt::Ref<Basalt::Service::Logger>(
                                                                  Basalt::Service::GetDefaultLogger())),
        sessions(Wire::SessionTable::Limits{
           std::chrono::duration_cast<std::chrono::microseconds>(this->options.sessionIdleLimit).count()})
   {
      if (!this->options.identity || this->options.identity->GetCertificate().empty()) {
         throw Basalt::InvalidArgumentException("A SOAP server needs a key and certificate");
      }
      tls = Basalt::Ssl::MakeServerContext(*this->options.identity);
      if (this->options.requestClientCertificate) {
         SSL_CTX_set_verify(tls->native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      }
      thumbprint = Basalt::Ssl::ComputeThumbprint(this->options.identity->GetCertificate());
   }

   void Accept(boost::beast::tcp_stream tcp);
   // The session a request's Cookie header names, or a new one whose cookie the response sets.
   // It is in use, never forgotten, until the last copy of the pointer goes: held by the call's
   // work, it is released however the call ends, refused ones included.
   std::shared_ptr<Session> Admit(std::string_view cookieHeader, http::response<http::string_body>& response);
   // Nothing for an empty cookie.
   void SetCookie(const std::string& cookie, http::response<http::string_body>& response) const;
   // Sessions forgotten end as their owner ends them on logout, on a call thread: ending one may
   // take a while.
   void EndForgottenSessions();
   // The answer to a call, on a call thread. Returns the call's result for the caller to release
   // once the response is on its way: freeing a large result takes a while.
   Basalt::Ref<Any> Call(const std::string& body, Activation& activation, http::response<http::string_body>& response);
   // The refusal's text comes from the client: it is logged escaped and cut.
   void LogRefused(const std::exception& error);

   AdapterServer* const server;
   const Options options;
   const Basalt::Ref<Basalt::Service::Logger> logger;
   Wire::SessionTable sessions;
   std::unique_ptr<asio::ssl::context> tls;
   std::string thumbprint;
   std::shared_ptr<Wire::Listener> listener;
   Wire::ConnectionSet connections;
   CallThreads callThreads;

   mutable std::mutex mutex;
   std::map<std::string, std::pair<std::string, std::string>> documents; // path -> type, body
   CallHook hook;
};

namespace {

// One client connection: handshake, then request after request.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
public:
   ServerConnection(std::shared_ptr<SoapServer::Impl> server, boost::beast::tcp_stream tcp)
      : _server(std::move(server)), _stream(std::move(tcp))
   {}

   // Everything on the connection runs on its strand, its drop included.
   void Start()
   {
      asio::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->Handshake(); });
   }

private:
   void Handshake()
   {
      // A call in progress is abandoned with its connection: a long poll ends instead of waiting
      // for a client that cannot hear its answer.
      _server->connections.Add(this, [weak = weak_from_this()](std::function<void()> closed) {
         auto held = weak.lock();
         if (!held) {
            return closed();
         }
         asio::post(held->_stream.get_executor(), [held, closed] {
            held->_stream.Close();
            if (held->_call) {
               held->_call->Abandon();
            }
            closed();
         });
      });
      _stream.StartTls(*_server->tls);
      _stream.Tcp().expires_after(HandshakeLimit);
      _stream.Tls().async_handshake(asio::ssl::stream_base::server,
                                    [self = shared_from_this()](const boost::system::error_code& error) {
                                       if (error) {
                                          return self->End();
                                       }
                                       self->ReadClientSubject();
                                       self->ReadRequest();
                                    });
   }

   void ReadClientSubject()
   {
      X509* certificate = SSL_get1_peer_certificate(_stream.Tls().native_handle());
      if (certificate != nullptr) {
         _clientSubject = Basalt::Net::OneLineSubject(certificate);
         X509_free(certificate);
      }
   }

   void ReadRequest()
   {
      _parser.emplace();
      _parser->body_limit(MaxRequestBytes);
      _stream.Tcp().expires_after(IdleLimit);
      http::async_read(_stream, _buffer, *_parser,
                       [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                          if (error) {
                             return self->Refuse(error);
                          }
                          self->_stream.Tcp().expires_never();
                          self->Handle();
                       });
   }

   // A request that cannot be read: 413 for a body too large, 400 for one that is not HTTP;
   // a peer that went away just ends.
   void Refuse(const boost::system::error_code& error)
   {
      const bool notHttp = error.category() == make_error_code(http::error::bad_version).category() &&
                           error != http::error::end_of_stream && error != http::error::partial_message;
      if (!notHttp) {
         return End();
      }
      _response = {};
      _response.result(error == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request);
      _response.keep_alive(false);
      Write();
   }

   void Handle()
   {
      http::request<http::string_body>& request = _parser->get();
      _response = {};
      _response.version(11);
      _response.keep_alive(request.keep_alive());
      if (request.version() < 11 && request.keep_alive()) {
         // An HTTP/1.0 client that asked to keep the connection holds it open only when told so.
         _response.set(http::field::connection, "keep-alive");
      }
      if (request.method() == http::verb::get) {
         AnswerDocument(std::string(request.target()));
         return Write();
      }
      if (request.method() != http::verb::post) {
         _response.result(http::status::method_not_allowed);
         return Write();
      }
      const auto contentType = request[http::field::content_type];
      if (!IsSoapContentType(std::string_view(contentType.data(), contentType.size()))) {
         _response.result(http::status::unsupported_media_type);
         _response.set(http::field::content_type, "text/plain; charset=utf-8");
         _response.body() = "A SOAP call is sent as text/xml.\n";
         return Write();
      }
      const auto cookies = request[http::field::cookie];
      const std::shared_ptr<Session> session = _server->Admit(std::string_view(cookies.data(), cookies.size()), _response);
      if (!_clientSubject.empty()) {
         session->SetClientSubject(_clientSubject);
      }
      auto self = shared_from_this();
      _call = new Activation(session.get());
      const bool accepted = _server->callThreads.Run([self, call = _call, session] {
         Basalt::Ref<Any> answered = self->_server->Call(self->_parser->get().body(), *call, self->_response);
         asio::post(self->_stream.get_executor(), [self] {
            self->_call.Reset();
            self->Write();
         });
      });
      if (!accepted) {
         End();
      }
   }

   void AnswerDocument(const std::string& path)
   {
      std::lock_guard<std::mutex> lock(_server->mutex);
      auto it = _server->documents.find(path);
      if (it == _server->documents.end()) {
         _response.result(http::status::not_found);
         return;
      }
      _response.result(http::status::ok);
      _response.set(http::field::content_type, it->second.first);
      _response.body() = it->second.second;
   }

   void Write()
   {
      _response.prepare_payload();
      http::async_write(_stream, _response, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
         if (error || !self->_response.keep_alive()) {
            return self->End();
         }
         self->ReadRequest();
      });
   }

   void End()
   {
      _stream.Close();
      _server->connections.Remove(this);
   }

   const std::shared_ptr<SoapServer::Impl> _server;
   Basalt::Net::Stream _stream;
   boost::beast::flat_buffer _buffer;
   std::optional<http::request_parser<http::string_body>> _parser;
   http::response<http::string_body> _response;
   std::string _clientSubject;
   Basalt::Ref<Activation> _call; // of the call in progress; on the strand
};

} // namespace

void SoapServer::Impl::Accept(boost::beast::tcp_stream tcp)
{
   std::make_shared<ServerConnection>(shared_from_this(), std::move(tcp))->Start();
}

std::shared_ptr<Session> SoapServer::Impl::Admit(std::string_view cookieHeader, http::response<http::string_body>& response)
{
   Wire::SessionTable::Use use = sessions.Acquire(CookieValue(cookieHeader, options.sessionCookie));
   SetCookie(use.cookie, response);
   // The release holds the server: the table outlives every hold on its sessions.
   return std::shared_ptr<Session>(use.session.Get(), [self = shared_from_this(), held = use.session](Session* session) {
      self->sessions.Release(*session);
   });
}

void SoapServer::Impl::SetCookie(const std::string& cookie, http::response<http::string_body>& response) const
{
   if (cookie.empty()) {
      return;
   }
   response.set(http::field::set_cookie, options.sessionCookie + "=" + cookie + "; Path=/; Secure; HttpOnly");
}

void SoapServer::Impl::EndForgottenSessions()
{
   for (const Basalt::Ref<Session>& session : sessions.TakeForgotten()) {
      if (!options.sessionEnded) {
         continue;
      }
      // The owner's trouble with one session is not the call's.
      try {
         options.sessionEnded(*session);
      } catch (const std::exception& error) {
         Basalt::Service::LogInternal(logger.Get(), 3, "Ending a forgotten session failed: %1", error.what());
      }
   }
}

Basalt::Ref<Any> SoapServer::Impl::Call(const std::string& body, Activation& activation,
                                        http::response<http::string_body>& response)
{
   Session* session = activation.GetSession();
   std::string xmlNamespace = FallbackNamespace;
   Basalt::Ref<Any> result;
   try {
      Soap::Request request = Soap::ParseRequest(body, [this](const MoRef& object, const std::string& name) -> const MethodInfo& {
         Basalt::Ref<ManagedObject> served;
         if (!server->LookupObject(object.GetId(), served)) {
            ThrowManagedObjectNotFound(object.GetMoType(), object.GetId());
         }
         return Soap::ResolveByType(MoRef(served->GetType().GetName(), object.GetId()), name);
      }, Soap::RequestValueBudget(body.size()));
      if (!request.xmlNamespace.empty()) {
         xmlNamespace = request.xmlNamespace;
      }
      CallHook currentHook;
      {
         std::lock_guard<std::mutex> lock(mutex);
         currentHook = hook;
      }
      if (currentHook) {
         currentHook(CallInfo{*request.object, *request.method, session});
      }
      result = Dispatch(*server, activation, request.object->GetId(), *request.method, request.args);
      response.body() = Soap::SerializeResponse(xmlNamespace, *request.method, result.Get());
      response.result(http::status::ok);
   } catch (const Soap::VersionMismatchException& error) {
      LogRefused(error);
      response.body() = Soap::SerializeVersionMismatch(error.what());
      response.result(http::status::internal_server_error);
   } catch (const std::exception& error) {
      if (dynamic_cast<const MethodFault::Exception*>(&error) == nullptr) {
         LogRefused(error);
      }
      response.body() = Soap::SerializeFault(xmlNamespace, *FaultFor(error));
      response.result(http::status::internal_server_error);
   }
   response.set(http::field::content_type, "text/xml; charset=utf-8");
   if (activation.HasLoggedIn()) {
      SetCookie(sessions.Rename(*session), response);
   }
   EndForgottenSessions();
   return result;
}

void SoapServer::Impl::LogRefused(const std::exception& error)
{
   Basalt::Service::LogInternal(logger.Get(), 4, "SOAP call refused: %1", Basalt::StringUtil::ForLog(error.what()));
}

SoapServer::SoapServer(AdapterServer* server, Options options)
   : _impl(std::make_shared<Impl>(server, std::move(options)))
{}

SoapServer::~SoapServer()
{
   Stop();
}

void SoapServer::Start()
{
   std::weak_ptr<Impl> impl = _impl;
   _impl->listener = std::make_shared<Wire::Listener>([impl](boost::beast::tcp_stream tcp) {
      if (auto held = impl.lock()) {
         held->Accept(std::move(tcp));
      }
   });
   _impl->listener->Start(_impl->options.address, _impl->options.port);
}

int SoapServer::GetPort() const
{
   return _impl->listener ? _impl->listener->GetPort() : 0;
}

const std::string& SoapServer::GetThumbprint() const
{
   return _impl->thumbprint;
}

void SoapServer::AddDocument(const std::string& path, const std::string& contentType, const std::string& body)
{
   std::lock_guard<std::mutex> lock(_impl->mutex);
   _impl->documents[path] = {contentType, body};
}

void SoapServer::SetCallHook(CallHook hook)
{
   std::lock_guard<std::mutex> lock(_impl->mutex);
   _impl->hook = std::move(hook);
}

void SoapServer::DropConnections()
{
   _impl->connections.CloseAll();
}

size_t SoapServer::GetConnectionCount() const
{
   return _impl->connections.Count();
}

Basalt::Ref<Session> SoapServer::FindSession(const std::string& cookie) const
{
   return _impl->sessions.Find(cookie);
}

void SoapServer::Stop()
{
   if (_impl->listener) {
      _impl->listener->Stop();
   }
   _impl->connections.CloseAll();
   _impl->callThreads.Stop();
}

} // namespace Orrery
