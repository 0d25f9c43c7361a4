#include <orrery/soapServer.h>

#include "callThreads.h"
#include "listener.h"
#include "sessionTable.h"

#include <orrery/faults.h>
#include <orrery/soap.h>

#include <basalt/stringUtil.h>

#include <boost/asio/steady_timer.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace Orrery {

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// A request body larger than this is refused: no call needs more.
constexpr uint64_t MaxRequestBytes = uint64_t{64} << 20;
// How long a connection may take to finish its TLS handshake, and lie idle between calls.
constexpr std::chrono::seconds HandshakeLimit{30};
constexpr std::chrono::minutes IdleLimit{10};
// The most read at once while waiting for a request to begin.
constexpr size_t FirstReadBytes = 4096;
const std::string FallbackNamespace = "urn:orrery";
const std::string ServerBusyReason = "The server is busy: every call thread is in use and the call queue is full";

// The server's limits, from the settings, read once when the server is made.
struct ServerLimits {
   // Each connection holds a descriptor: past this many, new clients are turned away.
   size_t maxConnections = static_cast<size_t>(Basalt::Net::PositiveSetting("soap/server/maxConnections", 512));
   // Threads running calls at once (a parked long poll holds one), and calls that may wait for one.
   size_t maxCallThreads = static_cast<size_t>(Basalt::Net::PositiveSetting("soap/server/maxCallThreads", 256));
   size_t maxQueuedCalls = static_cast<size_t>(Basalt::Net::PositiveSetting("soap/server/maxQueuedCalls", 256));
   // Once a request has begun, its header and then its body must arrive within these.
   std::chrono::milliseconds headerLimit{Basalt::Net::PositiveSetting("soap/server/headerTimeoutMs", 30000)};
   std::chrono::milliseconds bodyLimit{Basalt::Net::PositiveSetting("soap/server/bodyTimeoutMs", 300000)};
   // Each write of an answer, whole or one of its chunks, must be taken by the client within this:
   // a client that stops reading would otherwise hold its connection, and the call thread that
   // writes a large answer, for as long as it likes.
   std::chrono::milliseconds answerLimit{Basalt::Net::PositiveSetting("soap/server/answerTimeoutMs", 300000)};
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

Basalt::Ref<MethodFault> SystemErrorFault(const std::string& reason)
{
   Basalt::Ref<Fault::SystemError> fault(new Fault::SystemError);
   fault->SetReason(reason);
   fault->SetFaultMessage("A general system error occurred: " + reason);
   return fault;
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
   return SystemErrorFault(error.what());
}

// The answer to a call; SOAP 1.1 sends faults with status 500.
void AnswerSoap(http::response<http::string_body>& response, http::status status, std::string body)
{
   response.body() = std::move(body);
   response.result(status);
   response.set(http::field::content_type, "text/xml; charset=utf-8");
}

// A large answer goes out in chunks of about this size as it is written, with at most
// PiecesInFlight of them on their way at once: the whole answer is never held.
constexpr size_t AnswerPieceBytes = size_t{64} << 10;
constexpr size_t PiecesInFlight = 4;

// The pieces of a large answer between the call thread that writes them and the connection that
// sends them. Once the first piece is sent the status is said: a fault after that cannot replace
// the answer, and the connection ends instead (the client sees the answer cut off).
class ChunkedAnswer {
public:
   // Hands a piece to the connection, which calls Sent once it went out.
   using Post = std::function<void(std::string&& piece)>;
   // A client of HTTP/1.0 reads no chunks: its answer is never sent in pieces.
   ChunkedAnswer(bool allowed, Post post) : _allowed(allowed), _post(std::move(post)) {}

   bool IsAllowed() const { return _allowed; }

   // On the call thread: waits while PiecesInFlight are on their way. Throws when the connection
   // is gone: nothing more goes out.
   void Send(std::string&& piece)
   {
      if (piece.empty()) {
         return; // an empty chunk would end the answer
      }
      {
         std::unique_lock<std::mutex> lock(_mutex);
         _room.wait(lock, [this] { return _inFlight < PiecesInFlight || _broken; });
         if (_broken) {
            throw Basalt::IOException("The client's connection ended while its answer was being sent");
         }
         ++_inFlight;
         _started = true;
      }
      _post(std::move(piece));
   }

   void Sent()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      --_inFlight;
      _room.notify_all();
   }

   // The answer cannot go on: the connection failed, or the call failed after the first piece.
   void Break()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _broken = true;
      _room.notify_all();
   }

   bool HasStarted() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _started;
   }
   bool IsBroken() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _broken;
   }

private:
   const bool _allowed;
   const Post _post;
   mutable std::mutex _mutex;
   std::condition_variable _room;
   size_t _inFlight = 0;
   bool _started = false;
   bool _broken = false;
};

} // namespace

struct SoapServer::Impl : std::enable_shared_from_this<SoapServer::Impl> {
   Impl(AdapterServer* server, Options options)
      : server(server),
        options(std::move(options)),
        logger(this->options.logger ? this->options.logger : Basalt::Ref<Basalt::Service::Logger>(
                                                                  Basalt::Service::GetDefaultLogger())),
        sessions(Wire::SessionTable::Limits{
           std::chrono::duration_cast<std::chrono::microseconds>(this->options.sessionIdleLimit).count()}),
        callThreads(limits.maxCallThreads, limits.maxQueuedCalls)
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
   // A large answer goes out through chunks, the response's header with its first piece.
   Basalt::Ref<Any> Call(const std::string& body, Activation& activation, http::response<http::string_body>& response,
                         ChunkedAnswer& chunks);
   // Writes the answer: whole into response when it is small, else through chunks.
   void Answer(const std::string& xmlNamespace, const MethodInfo& method, const Any* result,
               http::response<http::string_body>& response, ChunkedAnswer& chunks);
   // The refusal's text comes from the client: it is logged escaped and cut.
   void LogRefused(const std::exception& error);

   AdapterServer* const server;
   const ServerLimits limits;
   const Options options;
   const Basalt::Ref<Basalt::Service::Logger> logger;
   Wire::SessionTable sessions;
   std::unique_ptr<asio::ssl::context> tls;
   std::string thumbprint;
   std::shared_ptr<Wire::Listener> listener;
   Wire::ConnectionSet connections;
   Wire::CallThreads callThreads;
   // Set while calls are turned away, so that a run of refusals is logged once.
   std::atomic<bool> busy{false};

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

   // Registered at once, so that the listener counts it; everything else on the connection runs on
   // its strand, its drop included.
   void Start()
   {
      // A call in progress is abandoned with its connection: a long poll ends instead of waiting
      // for a client that cannot hear its answer.
      _server->connections.Add(this, [weak = weak_from_this()](std::function<void()> closed) {
         auto held = weak.lock();
         if (!held) {
            return closed();
         }
         asio::post(held->_stream.get_executor(), [held, closed] {
            held->End();
            if (held->_call) {
               held->_call->Abandon();
            }
            closed();
         });
      });
      asio::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->Handshake(); });
   }

private:
   void Handshake()
   {
      _stream.StartTls(*_server->tls);
      Expect(Stage::Handshake, HandshakeLimit);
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

   // What the connection waits for. A connection may lie idle between requests for long; once a
   // request has begun, its header and then its body each have a limit of their own, so that a
   // client that trickles bytes cannot hold the connection; so has each write of the answer.
   enum class Stage { Handshake, Request, Header, Body, Answer };

   // Ends the stage's wait when limit passes first: the read or write in progress is cancelled and
   // fails.
   void Expect(Stage stage, std::chrono::steady_clock::duration limit)
   {
      _stage = stage;
      _timedOut = false;
      _deadline.expires_after(limit);
      _deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
         // A wait that completed just as the deadline moved on is not the current one.
         if (error || self->_deadline.expiry() > std::chrono::steady_clock::now()) {
            return;
         }
         self->_timedOut = true;
         if (self->_stage == Stage::Answer) {
            Basalt::Service::LogInternal(self->_server->logger.Get(), 3,
                                         "A SOAP answer was not taken by its client in time; its connection ends");
         }
         self->_stream.Tcp().cancel();
      });
   }

   void ReadRequest()
   {
      _parser.emplace();
      _parser->body_limit(MaxRequestBytes);
      if (_buffer.size() > 0) {
         return ReadHeader(); // the request came with the one before
      }
      Expect(Stage::Request, IdleLimit);
      _stream.async_read_some(_buffer.prepare(FirstReadBytes),
                              [self = shared_from_this()](const boost::system::error_code& error, size_t count) {
                                 if (error) {
                                    return self->Refuse(error);
                                 }
                                 self->_buffer.commit(count);
                                 self->ReadHeader();
                              });
   }

   // The completion of a read: next runs once it has read, Refuse when it failed.
   auto ThenOrRefuse(void (ServerConnection::*next)())
   {
      return [self = shared_from_this(), next](const boost::system::error_code& error, size_t) {
         if (error) {
            return self->Refuse(error);
         }
         (self.get()->*next)();
      };
   }

   void ReadHeader()
   {
      Expect(Stage::Header, _server->limits.headerLimit);
      http::async_read_header(_stream, _buffer, *_parser, ThenOrRefuse(&ServerConnection::ReadBody));
   }

   void ReadBody()
   {
      Expect(Stage::Body, _server->limits.bodyLimit);
      http::async_read(_stream, _buffer, *_parser, ThenOrRefuse(&ServerConnection::Handle));
   }

   // A request that cannot be read: 408 for one that did not arrive in time, 413 for a body too
   // large, 400 for one that is not HTTP; a peer that went away, or stayed idle too long, just ends.
   void Refuse(const boost::system::error_code& error)
   {
      const bool late = _timedOut && (_stage == Stage::Header || _stage == Stage::Body);
      const bool notHttp = error.category() == make_error_code(http::error::bad_version).category() &&
                           error != http::error::end_of_stream && error != http::error::partial_message;
      if (!late && !notHttp) {
         return End();
      }
      _response = {};
      _response.result(late                               ? http::status::request_timeout
                       : error == http::error::body_limit ? http::status::payload_too_large
                                                          : http::status::bad_request);
      _response.keep_alive(false);
      Write();
   }

   void Handle()
   {
      // A call may take as long as it takes: a long poll waits by design.
      _deadline.cancel();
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
      std::shared_ptr<Session> session = _server->Admit(std::string_view(cookies.data(), cookies.size()), _response);
      if (!_clientSubject.empty()) {
         session->SetClientSubject(_clientSubject);
      }
      auto self = shared_from_this();
      _call = new Activation(session.get());
      _chunks = std::make_shared<ChunkedAnswer>(request.version() >= 11, [weak = weak_from_this()](std::string&& piece) {
         if (auto held = weak.lock()) {
            asio::post(held->_stream.get_executor(),
                       [held, piece = std::move(piece)]() mutable { held->QueuePiece(std::move(piece)); });
         }
      });
      const auto admission = _server->callThreads.Run([self, call = _call, chunks = _chunks, session]() mutable {
         Basalt::Ref<Any> answered = self->_server->Call(self->_parser->get().body(), *call, self->_response, *chunks);
         // The call ends for its session before the answer leaves (or its last chunk does): a client
         // holding the answer finds the session idle since then, never a moment later.
         session.reset();
         asio::post(self->_stream.get_executor(), [self] {
            self->_call.Reset();
            if (!self->_chunks->HasStarted()) {
               return self->Write();
            }
            if (self->_chunks->IsBroken()) {
               return self->End(); // the answer was cut off: the client must not take it for whole
            }
            self->_lastQueued = true;
            self->SendNext();
         });
      });
      if (admission == Wire::CallThreads::Admission::Stopped) {
         return End();
      }
      if (admission == Wire::CallThreads::Admission::Busy) {
         _call.Reset();
         return AnswerBusy();
      }
      _server->busy = false;
   }

   // Every call thread is taken and the queue is full: the client hears so at once and may retry.
   void AnswerBusy()
   {
      if (!_server->busy.exchange(true)) {
         Basalt::Service::LogInternal(_server->logger.Get(), 3,
                                      "SOAP calls turned away: %1 call threads busy and %2 calls queued",
                                      std::to_string(_server->limits.maxCallThreads),
                                      std::to_string(_server->limits.maxQueuedCalls));
      }
      AnswerSoap(_response, http::status::internal_server_error,
                 Soap::SerializeFault(FallbackNamespace, *SystemErrorFault(ServerBusyReason)));
      Write();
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
      Expect(Stage::Answer, _server->limits.answerLimit);
      http::async_write(_stream, _response, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
         if (error || !self->_response.keep_alive()) {
            return self->End();
         }
         self->ReadRequest();
      });
   }

   // A piece of a large answer, from the call thread.
   void QueuePiece(std::string&& piece)
   {
      _pieces.push_back(std::move(piece));
      SendNext();
   }

   // One write at a time: the header first, then the pieces in order, then the last chunk once the
   // call is over. A piece that went out makes room for the next one on the call thread.
   void SendNext()
   {
      if (_sending || _chunks->IsBroken()) {
         return;
      }
      // No write is pending: the time the call takes to make its next piece is not the client's.
      _deadline.cancel();
      if (!_head) {
         _head.emplace(_response.base());
         _head->chunked(true);
         _headWriter.emplace(*_head);
         BeginSend();
         return http::async_write_header(_stream, *_headWriter,
                                         [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                                            self->_sending = false;
                                            if (error) {
                                               return self->End();
                                            }
                                            self->SendNext();
                                         });
      }
      if (!_pieces.empty()) {
         BeginSend();
         return asio::async_write(_stream, http::make_chunk(asio::buffer(_pieces.front())),
                                  [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                                     self->_sending = false;
                                     self->_pieces.pop_front();
                                     self->_chunks->Sent();
                                     if (error) {
                                        return self->End();
                                     }
                                     self->SendNext();
                                  });
      }
      if (_lastQueued) {
         BeginSend();
         return asio::async_write(_stream, http::make_chunk_last(),
                                  [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                                     self->_sending = false;
                                     const bool keepAlive = self->_head->keep_alive();
                                     self->_headWriter.reset();
                                     self->_head.reset();
                                     self->_lastQueued = false;
                                     if (error || !keepAlive) {
                                        return self->End();
                                     }
                                     self->ReadRequest();
                                  });
      }
   }

   // One write of a chunked answer goes out: the client has the answer limit to take it.
   void BeginSend()
   {
      _sending = true;
      Expect(Stage::Answer, _server->limits.answerLimit);
   }

   void End()
   {
      if (_chunks) {
         _chunks->Break(); // the call thread stops writing for nobody
      }
      _deadline.cancel();
      _stream.Close();
      _server->connections.Remove(this);
   }

   const std::shared_ptr<SoapServer::Impl> _server;
   Basalt::Net::Stream _stream;
   asio::steady_timer _deadline{_stream.get_executor()};
   Stage _stage = Stage::Handshake;
   bool _timedOut = false;
   boost::beast::flat_buffer _buffer;
   std::optional<http::request_parser<http::string_body>> _parser;
   http::response<http::string_body> _response;
   std::string _clientSubject;
   Basalt::Ref<Activation> _call; // of the call in progress; on the strand
   // A large answer on its way, on the strand: its header, the pieces not yet sent, whether the
   // call is over (the last chunk follows the pieces) and whether a write is in progress.
   std::shared_ptr<ChunkedAnswer> _chunks;
   std::optional<http::response<http::empty_body>> _head;
   std::optional<http::response_serializer<http::empty_body>> _headWriter;
   std::deque<std::string> _pieces;
   bool _lastQueued = false;
   bool _sending = false;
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
                                        http::response<http::string_body>& response, ChunkedAnswer& chunks)
{
   Session* session = activation.GetSession();
   std::string xmlNamespace = FallbackNamespace;
   Basalt::Ref<Any> result;
   bool renamed = false;
   auto keepLogin = [&] {
      if (!renamed && activation.HasLoggedIn()) {
         renamed = true;
         SetCookie(sessions.Rename(*session), response);
      }
   };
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
      result = Dispatch(*server, activation, request.object->GetId(), *request.method, request.args,
                        LazyResult::Keep);
      // The header may leave with the answer's first piece.
      keepLogin();
      // A lazy answer reads its items as they are written: they are still part of the call.
      ActivationScope scope(activation);
      Answer(xmlNamespace, *request.method, result.Get(), response, chunks);
   } catch (const Soap::VersionMismatchException& error) {
      LogRefused(error);
      AnswerSoap(response, http::status::internal_server_error, Soap::SerializeVersionMismatch(error.what()));
   } catch (const std::exception& error) {
      if (chunks.HasStarted()) {
         Basalt::Service::LogInternal(logger.Get(), 3, "A SOAP answer failed after it began; its connection ends: %1",
                                      Basalt::StringUtil::ForLog(error.what()));
         chunks.Break();
      } else {
         if (dynamic_cast<const MethodFault::Exception*>(&error) == nullptr) {
            LogRefused(error);
         }
         AnswerSoap(response, http::status::internal_server_error,
                    Soap::SerializeFault(xmlNamespace, *FaultFor(error)));
      }
   }
   if (!chunks.HasStarted()) {
      keepLogin();
   }
   EndForgottenSessions();
   return result;
}

void SoapServer::Impl::Answer(const std::string& xmlNamespace, const MethodInfo& method, const Any* result,
                              http::response<http::string_body>& response, ChunkedAnswer& chunks)
{
   std::string first; // held until a second piece shows that the answer is large
   const size_t pieceBytes = chunks.IsAllowed() ? AnswerPieceBytes : 0;
   Soap::SerializeResponse(xmlNamespace, method, result, pieceBytes, [&](std::string&& piece) {
      if (!chunks.HasStarted()) {
         if (first.empty()) {
            first = std::move(piece);
            return;
         }
         AnswerSoap(response, http::status::ok, std::string());
         chunks.Send(std::move(first));
      }
      chunks.Send(std::move(piece));
   });
   if (!chunks.HasStarted()) {
      AnswerSoap(response, http::status::ok, std::move(first));
   }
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
   _impl->listener = std::make_shared<Wire::Listener>(
      [impl](boost::beast::tcp_stream tcp) {
         if (auto held = impl.lock()) {
            held->Accept(std::move(tcp));
         }
      },
      _impl->connections, _impl->limits.maxConnections, _impl->logger);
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
