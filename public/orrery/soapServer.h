#pragma once
// Serves an AdapterServer's managed objects over SOAP 1.1 on HTTPS (TLS 1.2 and newer).
//
// - POST (to any path) is a call: read from the SOAP body, run through Orrery::Dispatch on a
//   thread the server owns (calls may block for minutes: long polls never hold up the runtime's
//   pool or event threads), answered with the result or the fault (HTTP 500), in the namespace of
//   the call's method element, whatever prefix names it. A request that cannot be read (not UTF-8,
//   or with a character XML does not allow) is answered with an InvalidRequest fault; an object
//   not served, with ManagedObjectNotFound naming it; a method the object's type lacks, with
//   MethodNotFound.
// - GET answers the documents added with AddDocument, 404 for any other path.
// - Each session cookie has its Session; a client without one (or with one the server does not
//   know) gets a new session and its cookie. The session carries the subject of the client's
//   certificate when the server asks for one.
// - A call that logs its session in (Session::SetUserName) is answered with a new cookie for the
//   session: the cookie the client had before (which others may have seen or planted) names no
//   session any more. A second login on a logged-in session is a login like the first: the user
//   changes and the cookie is new again; the session keeps its key, and what it holds. The
//   session's key (Session::GetKey, which servers show to clients and logs) is never its cookie.
// - A session no call has used for the idle limit is forgotten: its cookie names no session any
//   more, and the server's owner ends it as a logout would (sessionEnded). Idle sessions nobody
//   logged in to are also forgotten early, the oldest first, once there are too many of them.
//   Sessions are looked over as requests come in: no timer runs for them.

#include <basalt/crypto.h>
#include <basalt/logger.h>
#include <orrery/activation.h>
#include <orrery/adapterServer.h>
#include <orrery/method.h>
#include <orrery/moRef.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Orrery {

class SoapServer {
public:
   struct Options {
      std::string address = "127.0.0.1";
      int port = 0; // 0: a free port (GetPort() tells which)
      // The server's private key and certificate; required.
      Basalt::Ref<Basalt::Crypto::KeyStore> identity;
      // Ask clients for a certificate; any certificate is taken (no CA check): only its subject
      // matters, to logins by certificate.
      bool requestClientCertificate = false;
      std::string sessionCookie = "orrery_session";
      // A session unused this long is forgotten.
      std::chrono::seconds sessionIdleLimit = std::chrono::minutes(30);
      // Runs for each session forgotten, on a thread that serves calls and outside the server's
      // locks: ends what the session holds (its filters and waits) as a logout would.
      std::function<void(Session& session)> sessionEnded;
      Basalt::Ref<Basalt::Service::Logger> logger; // null: the default logger
   };

   struct CallInfo {
      const MoRef& object;
      const MethodInfo& method;
      Session* session;
   };
   // Runs on the serving thread before each call: it may block (a delay) or throw a fault's
   // exception (that fault is the answer, and the call does not run).
   using CallHook = std::function<void(const CallInfo& call)>;

   SoapServer(AdapterServer* server, Options options);
   // Stops.
   ~SoapServer();
   SoapServer(const SoapServer&) = delete;
   SoapServer& operator=(const SoapServer&) = delete;

   // Binds and starts serving; Basalt::Net::SocketException when the address cannot be bound.
   void Start();
   int GetPort() const;
   // "AB:CD:…" of the server's certificate.
   const std::string& GetThumbprint() const;

   // Serves body at path (the whole request target, query included: "/sdk/x?wsdl") to GET.
   void AddDocument(const std::string& path, const std::string& contentType, const std::string& body);
   void SetCallHook(CallHook hook);
   // Closes every open connection at once, with calls in progress; clients see their
   // connections dropped. New connections are accepted as before.
   void DropConnections();
   size_t GetConnectionCount() const;
   // The session of a cookie value, or null.
   Basalt::Ref<Session> FindSession(const std::string& cookie) const;

   // Stops accepting, drops every connection, and waits until each call in progress has returned
   // (their answers are not sent). Must not be called from a served call or an event thread.
   void Stop();

   struct Impl;

private:
   std::shared_ptr<Impl> _impl;
};

} // namespace Orrery
