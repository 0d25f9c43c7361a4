/*
 * Runs at most one SOAP server over the shared adapter server, making a new one on each Start and
 * discarding it on Stop. One mutex guards the server pointer, the published documents and the
 * self-signed identity. Documents can be set at any time; they are kept and replayed into every
 * new server. Without a configured identity, one self-signed identity is made on the first such
 * start and reused afterwards.
 */
#include "endpoint.h"

#include "selfSigned.h"

#include <basalt/exception.h>

namespace HubSim {

Endpoint::Endpoint(Orrery::AdapterServer& server, std::function<void(Orrery::Session&)> sessionEnded)
   : _server(server), _sessionEnded(std::move(sessionEnded))
{}

Endpoint::~Endpoint()
{
   Stop();
}

void Endpoint::Start(const EndpointOptions& options)
{
   Orrery::SoapServer::Options soapOptions;
   soapOptions.address = options.address;
   soapOptions.port = options.port;
   soapOptions.identity = options.identity;
   if (!soapOptions.identity) {
      // A restarted server shows the certificate its clients know.
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_selfSigned) {
         MakeSelfSignedIdentity(options.commonName, options.address, _selfSigned);
      }
      soapOptions.identity = _selfSigned;
   }
   soapOptions.requestClientCertificate = options.requestClientCertificate;
   soapOptions.sessionEnded = _sessionEnded;
   // Built before the lock is taken; a concurrent or repeated Start still throws below, and only a
   // started server is stored.
   auto soap = std::make_unique<Orrery::SoapServer>(&_server, soapOptions);
   std::lock_guard<std::mutex> lock(_mutex);
   if (_soap) {
      throw Basalt::InvalidStateException("The endpoint is already serving");
   }
   // Replays every document set so far, including those set while stopped.
   for (const auto& [path, body] : _documents) {
      soap->AddDocument(path, "text/xml; charset=utf-8", body);
   }
   soap->Start();
   _soap = std::move(soap);
}

void Endpoint::Stop()
{
   // Takes the server out under the lock and stops it after the lock is released, so the other
   // methods are not blocked during shutdown and a second Stop finds nothing to stop.
   std::unique_ptr<Orrery::SoapServer> soap;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      soap = std::move(_soap);
   }
   if (soap) {
      soap->Stop();
   }
}

bool Endpoint::IsStarted() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _soap != nullptr;
}

int Endpoint::GetPort() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _soap ? _soap->GetPort() : 0;
}

std::string Endpoint::GetThumbprint() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _soap ? _soap->GetThumbprint() : std::string();
}

void Endpoint::SetDocument(const std::string& path, const std::string& body)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _documents[path] = body;
   if (_soap) {
      _soap->AddDocument(path, "text/xml; charset=utf-8", body);
   }
}

void Endpoint::DropConnections()
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_soap) {
      _soap->DropConnections();
   }
}

} // namespace HubSim
