/*
 * Combines a local Orrery server, a CallRules set of injected failures and delays, and an Endpoint
 * that serves SOAP calls and three documents: the versions list, the service WSDL and the
 * interface WSDL. The API and about versions and the endpoint address are guarded by _mutex.
 * Because the documents embed the API version and the service URL, changing either republishes
 * them. ServeCollector must run before EndCollectorSession, LogOut or GetWaitingPollCount, which
 * all use _collector.
 */
#include <hubsim/simulatedServer.h>

#include "callRules.h"
#include "endpoint.h"
#include "versionDocuments.h"

#include <orrery/core/propertyCollectorImpl.h>

namespace HubSim {

SimulatedServer::SimulatedServer(const Profile& profile, const std::string& apiVersion, std::string aboutVersion,
                                 std::string build)
   : _profile(profile),
     _build(std::move(build)),
     _aboutVersion(std::move(aboutVersion)),
     _apiVersion(RequireVersion(profile.nameSpace, apiVersion).GetVersionString()),
     _rules(new CallRules(profile.refuse)),
     _endpoint(new Endpoint(_server, [this](Orrery::Session& session) { LogOut(session); }))
{
   // Published at once so the documents exist before StartEndpoint; they are published again once
   // the port is known.
   PublishDocuments();
}

SimulatedServer::~SimulatedServer()
{
   // The endpoint stops first; the collector's gate is then detached before Shutdown, so it no
   // longer calls back into this object.
   StopEndpoint();
   if (_collector) {
      _collector->SetCallGate(nullptr);
      _collector->Shutdown();
   }
}

Basalt::Ref<Orrery::StubAdapter> SimulatedServer::CreateLocalAdapter(Orrery::Session* session)
{
   return Basalt::Ref<Orrery::StubAdapter>(new Orrery::LocalStubAdapter(&_server, session));
}

Orrery::MoRef* SimulatedServer::ServeCollector(const std::string& moId)
{
   _collector = new Orrery::Core::PropertyCollectorImpl(&_server, moId);
   // Every collector call is checked against the rules as needing a logged-in session.
   _collector->SetCallGate([this](const Orrery::MethodInfo& method) { BeforeCall(method, Access::LoggedIn); });
   _server.RegisterObject(_collector.Get());
   return _collector->_GetRef();
}

void SimulatedServer::EndCollectorSession(const std::string& sessionKey)
{
   _collector->EndSession(sessionKey);
}

void SimulatedServer::LogOut(Orrery::Session& session)
{
   session.SetUserName(std::string());
   EndCollectorSession(session.GetKey());
}

size_t SimulatedServer::GetWaitingPollCount() const
{
   return _collector->GetPollCount();
}

int SimulatedServer::GetPort() const
{
   return _endpoint->GetPort();
}

std::string SimulatedServer::GetThumbprint() const
{
   return _endpoint->GetThumbprint();
}

void SimulatedServer::StartEndpoint(const EndpointOptions& options)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _endpointAddress = options.address;
   }
   _endpoint->Start(options);
   // The port is known now: the service's address names it.
   PublishDocuments();
}

void SimulatedServer::StopEndpoint()
{
   // Calls held by a delay rule are let go before the endpoint stops.
   _rules->ReleaseDelayed();
   _endpoint->Stop();
}

void SimulatedServer::DropEndpointConnections()
{
   _endpoint->DropConnections();
}

SimulatedServer::Versions SimulatedServer::GetVersions() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return Versions{_aboutVersion, _apiVersion};
}

void SimulatedServer::SetApiVersion(const std::string& version)
{
   // The version is resolved before taking the lock; only its canonical string is stored.
   const std::string known = RequireVersion(_profile.nameSpace, version).GetVersionString();
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _apiVersion = known;
   }
   RefreshAbout();
   PublishDocuments();
}

void SimulatedServer::SetAboutVersion(const std::string& version)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _aboutVersion = version;
   }
   RefreshAbout();
}

void SimulatedServer::PublishDocuments()
{
   _endpoint->SetDocument(_profile.versionsPath, GetVersionsDocument());
   _endpoint->SetDocument(_profile.wsdlPath, GetWsdlDocument());
   _endpoint->SetDocument(GetInterfacePath(), GetInterfaceDocument());
}

std::string SimulatedServer::GetVersionsDocument() const
{
   return MakeVersionsDocument(RequireVersion(_profile.nameSpace, GetVersions().api));
}

std::string SimulatedServer::GetWsdlDocument() const
{
   return Orrery::Wsdl::MakeServiceDocument(DescribeService());
}

std::string SimulatedServer::GetInterfaceDocument() const
{
   return Orrery::Wsdl::MakeInterfaceDocument(DescribeService());
}

std::string SimulatedServer::GetInterfacePath() const
{
   // The service document names it relative to its own path.
   const std::string wsdlPath = _profile.wsdlPath;
   // Example: wsdlPath "/svc/main.wsdl" keeps "/svc/" before the interface location. A path
   // without '/' gives rfind npos, and npos + 1 is 0, so only the location remains.
   return wsdlPath.substr(0, wsdlPath.rfind('/') + 1) +
          Orrery::Wsdl::GetInterfaceLocation(RequireVersion(_profile.nameSpace, GetVersions().api));
}

Orrery::Wsdl::ServiceDescription SimulatedServer::DescribeService() const
{
   std::string host;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      host = _endpointAddress.find(':') == std::string::npos ? _endpointAddress : "[" + _endpointAddress + "]";
   }
   return Orrery::Wsdl::ServiceDescription{
      &RequireVersion(_profile.nameSpace, GetVersions().api), _profile.serviceName, _profile.typeFamily,
      "https://" + host + ":" + std::to_string(GetPort()) + _profile.soapPath};
}

void SimulatedServer::FailNextCalls(int count, const std::string& faultType, const std::string& message,
                                    const CallMatch& match)
{
   _rules->FailNext(count, faultType, message, match);
}

void SimulatedServer::DelayNextCalls(int count, int64_t delayMicros, const CallMatch& match)
{
   _rules->DelayNext(count, delayMicros, match);
}

bool SimulatedServer::WaitForDelayedCalls(size_t count, int64_t timeoutMicros)
{
   return _rules->WaitForDelayed(count, timeoutMicros);
}

void SimulatedServer::ReleaseDelayedCalls()
{
   _rules->ReleaseDelayed();
}

void SimulatedServer::BeforeCall(const Orrery::MethodInfo& method, Access access)
{
   _rules->Check(method.name, access, CallRules::CurrentSession());
}

} // namespace HubSim
