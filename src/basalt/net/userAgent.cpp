/*
 * Runs HTTP/1.1 request and answer exchanges against one endpoint and keeps finished connections
 * for reuse. AsyncExchange builds the request, then takes an idle connection or opens one with
 * AsyncOpen. Send writes and reads on the connection's strand, and Finish hands the connection
 * back or closes it before calling the caller's handler. The idle and busy lists, the closed flag
 * and the cookie map share one mutex. After Close, an exchange that fails reports a
 * CanceledException.
 */
#include "transport.h"

namespace Basalt::Http {

namespace {
namespace http = beast::http;

// Answers as large as a whole inventory retrieval are read; beyond this the peer is not sane.
constexpr uint64_t MaxAnswerBytes = uint64_t{1} << 30;
} // namespace

// A stream kept with its read buffer, so the buffer lives as long as the connection and is reused
// by every exchange on it.
struct UserAgentImpl::Connection {
   explicit Connection(std::unique_ptr<Net::Stream> stream) : stream(std::move(stream)) {}
   std::unique_ptr<Net::Stream> stream;
   beast::flat_buffer buffer;
};

// The state of one exchange, shared by its completion handlers. agent is held until Finish resets
// it, and parser is created only once the request has been written.
struct UserAgentImpl::Call {
   Ref<UserAgentImpl> agent;
   http::request<http::string_body> request;
   std::optional<http::response_parser<http::string_body>> parser;
   std::optional<std::chrono::microseconds> limit;
   std::shared_ptr<Connection> connection;
   ExchangeHandler done;
};

UserAgentImpl::UserAgentImpl(Endpoint* endpoint) : _endpoint(endpoint) {}

UserAgentImpl::~UserAgentImpl()
{
   Close();
}

void UserAgentImpl::AsyncExchange(Request request, std::optional<std::chrono::microseconds> limit, ExchangeHandler done)
{
   auto call = std::make_shared<Call>();
   call->agent = this;
   call->limit = limit;
   call->done = std::move(done);
   // 11 is HTTP/1.1 in Beast's version numbering.
   call->request = http::request<http::string_body>(request.method, request.target, 11);
   // The Host header always carries the port, even a default one.
   call->request.set(http::field::host, _endpoint->_host + ":" + std::to_string(_endpoint->_port));
   call->request.set(http::field::user_agent, "Basalt/1.0");
   if (!request.contentType.empty()) {
      call->request.set(http::field::content_type, request.contentType);
   }
   if (!request.soapAction.empty()) {
      call->request.set("SOAPAction", request.soapAction);
   }
   // Cookies kept from earlier answers (KeepCookies), joined into one header.
   if (const std::string cookies = CookieHeader(); !cookies.empty()) {
      call->request.set(http::field::cookie, cookies);
   }
   call->request.keep_alive(true);
   call->request.body() = std::move(request.body);
   // Sets Content-Length from the body.
   call->request.prepare_payload();

   bool closed = false;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      closed = _closed;
   }
   // A closed agent still answers through done, but by a post to the event service, so done never
   // runs on the caller's thread.
   if (closed) {
      auto error = std::make_exception_ptr(InvalidStateException("The user agent for " + _endpoint->ToString() + " is closed"));
      asio::post(System::GetIoContext(), [call, error = std::move(error)]() mutable { call->done(std::move(error), Response()); });
      return;
   }
   // TakeIdle has already moved the connection it returns into _busy.
   call->connection = TakeIdle();
   if (call->connection) {
      // Send and all its reads and writes must run on the connection's strand.
      asio::dispatch(call->connection->stream->get_executor(), [this, call] { Send(call); });
      return;
   }
   AsyncOpen(*_endpoint, ConnectLimit(), [this, call](std::exception_ptr error, std::unique_ptr<Net::Stream> stream) {
      if (error) {
         // The open failed before the connection was listed anywhere, so there is nothing for
         // Finish to hand back.
         return call->done(std::move(error), Response());
      }
      call->connection = std::make_shared<Connection>(std::move(stream));
      std::unique_lock<std::mutex> lock(_mutex);
      // Close may have run while the connection was opening. It was not in _busy then, so Finish
      // with an error closes it here.
      if (_closed) {
         lock.unlock();
         return Finish(call, std::make_exception_ptr(CanceledException("The user agent was closed")));
      }
      _busy.push_back(call->connection);
      lock.unlock();
      Send(call);
   });
}

// Pops idle connections newest first. A stale one is closed by a post to its strand, because this
// thread holds the mutex and is not on that strand. Returns null when none is left.
std::shared_ptr<UserAgentImpl::Connection> UserAgentImpl::TakeIdle()
{
   std::lock_guard<std::mutex> lock(_mutex);
   while (!_idle.empty()) {
      std::shared_ptr<Connection> connection = std::move(_idle.back());
      _idle.pop_back();
      if (!connection->stream->IsStale()) {
         _busy.push_back(connection);
         return connection;
      }
      asio::post(connection->stream->get_executor(), [connection] { connection->stream->Close(); });
   }
   return nullptr;
}

// On the connection's strand.
void UserAgentImpl::Send(const std::shared_ptr<Call>& call)
{
   Net::Stream& stream = *call->connection->stream;
   // One deadline covers the write and the read together. With a limit of 30 s, a write that takes
   // 5 s leaves 25 s for the answer.
   if (call->limit) {
      stream.Tcp().expires_after(*call->limit);
   } else {
      // A reused connection may still carry an earlier deadline, which has to be cleared.
      stream.Tcp().expires_never();
   }
   http::async_write(stream, call->request, [this, call](const boost::system::error_code& error, size_t) {
      if (error) {
         return Finish(call, Net::ToException(error, Net::Stage::Exchange, _endpoint->ToString()));
      }
      call->parser.emplace();
      // A body over 1 GiB fails the read, which is then reported as an Exchange failure.
      call->parser->body_limit(MaxAnswerBytes);
      http::async_read(*call->connection->stream, call->connection->buffer, *call->parser,
                       [this, call](const boost::system::error_code& error, size_t) {
                          Finish(call, error ? Net::ToException(error, Net::Stage::Exchange, _endpoint->ToString())
                                             : std::exception_ptr());
                       });
   });
}

// On the connection's strand: hands the connection back (or closes it) and reports.
void UserAgentImpl::Finish(const std::shared_ptr<Call>& call, std::exception_ptr error)
{
   const std::shared_ptr<Connection>& connection = call->connection;
   // The parser is read only when there is no error; a failed write never created it. A connection
   // is kept only when the answer allows keep-alive.
   const bool reuse = !error && call->parser->get().keep_alive();
   if (!reuse) {
      connection->stream->Close();
   } else {
      // Clears the deadline, or the idle connection would time out.
      connection->stream->Tcp().expires_never();
   }
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _busy.erase(std::remove(_busy.begin(), _busy.end(), connection), _busy.end());
      if (reuse && !_closed) {
         _idle.push_back(connection);
      }
      if (error && _closed) {
         // However the cut showed on the socket, the cause was Close.
         error = std::make_exception_ptr(CanceledException("The user agent for " + _endpoint->ToString() + " was closed"));
      }
   }
   Response response;
   if (!error) {
      auto& answer = call->parser->get();
      KeepCookies(answer);
      response.status = static_cast<int>(answer.result_int());
      response.contentType = std::string(answer[http::field::content_type]);
      response.body = std::move(answer.body());
   }
   // done is moved out and the call's references are dropped first, so the call holds neither
   // connection nor agent while done runs.
   auto done = std::move(call->done);
   call->connection.reset();
   call->agent.Reset();
   done(std::move(error), std::move(response));
}

// Stores each Set-Cookie's name and value, taken from the text before the first ';', so attributes
// are dropped. For "sid=a=b; Path=/", sid maps to "a=b". An empty name, or no '=', is skipped, and
// a later cookie replaces one of the same name. Beast keeps fields of one name together, so the
// loop stops at the first other field.
void UserAgentImpl::KeepCookies(const http::response<http::string_body>& response)
{
   std::lock_guard<std::mutex> lock(_mutex);
   for (auto it = response.find(http::field::set_cookie); it != response.end() && it->name() == http::field::set_cookie; ++it) {
      const std::string_view value(it->value().data(), it->value().size());
      const std::string_view pair = value.substr(0, value.find(';'));
      const size_t equals = pair.find('=');
      if (equals != std::string_view::npos && equals > 0) {
         _cookies[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
      }
   }
}

// Joins cookies in the map's name order: {a:1, b:2} gives "a=1; b=2", and no cookies gives an
// empty string.
std::string UserAgentImpl::CookieHeader()
{
   std::lock_guard<std::mutex> lock(_mutex);
   std::string header;
   for (const auto& [name, value] : _cookies) {
      header += (header.empty() ? "" : "; ") + name + "=" + value;
   }
   return header;
}

Response UserAgentImpl::Exchange(Request request, std::optional<std::chrono::microseconds> limit)
{
   // On an event thread the wait below could stall the completion it is waiting for.
   Net::CheckMayBlock("An HTTP exchange");
   // answer can live on this stack, because Get returns only after the handler's Set.
   Net::Handoff<Response> answer;
   AsyncExchange(std::move(request), limit, [&answer](std::exception_ptr error, Response response) {
      answer.Set(std::move(error), std::move(response));
   });
   return answer.Get();
}

void UserAgentImpl::Get(const std::string& path, Response& response)
{
   Request request;
   request.method = http::verb::get;
   request.target = path;
   // ConnectLimit also bounds the whole exchange here.
   response = Exchange(std::move(request), ConnectLimit());
}

// Connections are collected under the lock but closed on their own strands. Busy ones stay in
// _busy until Finish removes them, and _closed is never cleared.
void UserAgentImpl::Close()
{
   std::vector<std::shared_ptr<Connection>> connections;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _closed = true;
      connections.swap(_idle);
      connections.insert(connections.end(), _busy.begin(), _busy.end());
   }
   for (auto& connection : connections) {
      asio::post(connection->stream->get_executor(), [connection] { connection->stream->Close(); });
   }
}

void CreateHttpUserAgent(ConnectionSpec* spec, Ref<UserAgent>& out)
{
   // Only an Endpoint is accepted, because the agent reads its fields directly.
   auto* endpoint = dynamic_cast<Endpoint*>(spec);
   if (endpoint == nullptr) {
      throw InvalidArgumentException("Not a connection specification of the runtime");
   }
   out = new UserAgentImpl(endpoint);
}

} // namespace Basalt::Http
