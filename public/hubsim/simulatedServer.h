#pragma once
// What the simulated Hub and DR servers share: an adapter server with a property collector, a TLS
// endpoint publishing the version documents of the advertised API version, about information of
// a settable product version, and the control operations that inject delays and faults.

#include <hubsim/servedObject.h>

#include <orrery/adapterServer.h>
#include <orrery/stubAdapter.h>
#include <orrery/wsdl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Orrery::Core {
class PropertyCollectorImpl;
}

namespace HubSim {

class CallRules;
class Endpoint;
struct EndpointOptions;

// Which calls a fault or delay rule is for; an empty part matches every call.
struct CallMatch {
   std::string method;  // the method's wire name ("WaitForUpdates")
   std::string session; // the session key (the value of the session cookie)
};

class SimulatedServer : public CallGate {
public:
   SimulatedServer(const SimulatedServer&) = delete;
   SimulatedServer& operator=(const SimulatedServer&) = delete;

   Orrery::AdapterServer& GetAdapterServer() { return _server; }
   // Calls the server's objects in-process under session (which may be null).
   Basalt::Ref<Orrery::StubAdapter> CreateLocalAdapter(Orrery::Session* session);
   // The endpoint's port and "AB:CD:…" certificate thumbprint; 0 and empty while it is stopped.
   int GetPort() const;
   std::string GetThumbprint() const;

   // --- control ---
   // Switches the advertised API version ("3.0"); Basalt::InvalidArgumentException for a version
   // the server's namespace does not have.
   void SetApiVersion(const std::string& version);
   // The product version in the about information.
   void SetAboutVersion(const std::string& version);
   // The next count calls that match fail with a fault of this registered type (default
   // "orrery.fault.SystemError"), or wait delayMicros before they run. In-process calls count
   // too, those of the property collector and its filters included. A rule for a method and a
   // session goes before one for the method, one for the session, and one for every call; each
   // replaces the earlier rule of its match.
   void FailNextCalls(int count, const std::string& faultType = std::string(), const std::string& message = std::string(),
                      const CallMatch& match = CallMatch());
   void DelayNextCalls(int count, int64_t delayMicros, const CallMatch& match = CallMatch());
   // Blocks until count calls wait in an injected delay (false after timeoutMicros), so that a
   // test can act while a call is in progress.
   bool WaitForDelayedCalls(size_t count, int64_t timeoutMicros);
   // Lets every call waiting in an injected delay go on now.
   void ReleaseDelayedCalls();
   // The property collector's WaitForUpdates calls waiting now, of every session.
   size_t GetWaitingPollCount() const;

   // The versions document: the advertised version and, newest first, the older ones it accepts.
   std::string GetVersionsDocument() const;
   // The WSDL a client loads first (served at the profile's wsdlPath): imports the interface
   // document under the advertised version's WSDL namespace, and has one port at the endpoint.
   std::string GetWsdlDocument() const;
   // The interface document it imports, served beside it: the schema of the API's types,
   // messages, port type and SOAP binding.
   std::string GetInterfaceDocument() const;
   // Where the interface document is served ("/sdk/cairn25.wsdl").
   std::string GetInterfacePath() const;

   void BeforeCall(const Orrery::MethodInfo& method, Access access) override;

   // What sets one kind of simulated server apart.
   struct Profile {
      const char* nameSpace;    // "cairn25"
      const char* versionsPath; // "/sdk/cairnServiceVersions.xml"
      const char* wsdlPath;     // "/sdk/cairnService?wsdl"
      const char* serviceName;  // of the WSDL: "cairnService"
      const char* typeFamily;   // of the API's types in the WSDL: "cairn"
      const char* soapPath;     // the endpoint's address in the WSDL: "/sdk"
      void (*refuse)();         // throws the server's "not authenticated" fault
   };

protected:
   struct Versions {
      std::string about;
      std::string api;
   };

   SimulatedServer(const Profile& profile, const std::string& apiVersion, std::string aboutVersion, std::string build);
   ~SimulatedServer();

   // Serves the property collector under moId; its reference goes into the service content.
   Orrery::MoRef* ServeCollector(const std::string& moId);
   // The session logged out: its filters and poll end.
   void EndCollectorSession(const std::string& sessionKey);
   // Ends session as its logout does; also the end of a session the endpoint forgets for lying
   // idle. Runs on a thread that serves calls.
   virtual void LogOut(Orrery::Session& session);
   Versions GetVersions() const;
   const std::string& GetBuild() const { return _build; }
   // Makes the service content anew from GetVersions(); run on construction and after a version
   // changed.
   virtual void RefreshAbout() = 0;
   void StartEndpoint(const EndpointOptions& options);
   void StopEndpoint();
   void DropEndpointConnections();

   Orrery::AdapterServer _server;

private:
   void PublishDocuments();
   Orrery::Wsdl::ServiceDescription DescribeService() const;

   const Profile _profile;
   const std::string _build;
   mutable std::mutex _mutex;
   std::string _aboutVersion;
   std::string _apiVersion;
   std::string _endpointAddress; // as the endpoint was last started with
   std::unique_ptr<CallRules> _rules;
   std::unique_ptr<Endpoint> _endpoint;
   Basalt::Ref<Orrery::Core::PropertyCollectorImpl> _collector;
};

} // namespace HubSim
