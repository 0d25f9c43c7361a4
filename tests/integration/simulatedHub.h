#pragma once
// A simulated Hub served the way a real one is reached: its SOAP endpoint on loopback TLS behind a
// front port that tunnels "/sdkTunnel" to it, with the version documents published, on ephemeral
// ports and a certificate made for the test. Also the process's client certificate, and a
// configuration of the test's own (credentials store, CA bundle).

#include <common/cert/certificate.h>
#include <common/cert/certificateKeyPairSource.h>
#include <common/soapStubAdapterFactory.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/crypto.h>
#include <hubsim/drServer.h>
#include <hubsim/hub.h>
#include <hubsim/servedObject.h>
#include <orrery/soapServer.h>
#include <orrery/tunnelProxy.h>

#include <support/logCapture.h>
#include <support/tempDir.h>
#include <support/testCertificates.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

namespace ConnectionsTest {

// A key and a self-signed certificate, as DER and PEM.
struct Identity {
   TestSupport::Bytes keyDer;
   TestSupport::Bytes certificateDer;
   std::string keyPem;
   std::string certificatePem;
   std::string subject; // one-line form, as a server sees a client's
};

inline Identity MakeIdentity(const std::string& commonName, const std::string& subjectAltName)
{
   TestSupport::CertSpec spec;
   spec.subject = {{"CN", commonName}, {"O", "Tandrel"}};
   spec.subjectAltName = subjectAltName;
   TestSupport::TestKey key = TestSupport::MakeKey();
   TestSupport::TestCert certificate = TestSupport::MakeCertificate(key.get(), spec);
   Identity identity;
   identity.keyDer = TestSupport::KeyDer(key.get());
   identity.certificateDer = TestSupport::Der(certificate.get());
   identity.keyPem = TestSupport::KeyPem(key.get());
   identity.certificatePem = TestSupport::Pem(certificate.get());
   Basalt::Ref<Dr::Crypto::Certificate> parsed;
   Dr::Crypto::CreateCertificate(identity.certificateDer, parsed);
   identity.subject = Dr::Crypto::ExtractOneLineSubjectName(parsed.Get());
   return identity;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream(path, std::ios::trunc) << text;
}

// Where the process's client certificate and key are read from, each time one is needed.
inline const TestSupport::TempDir& ClientIdentityDirectory()
{
   static TestSupport::TempDir* directory = new TestSupport::TempDir;
   return *directory;
}

inline void WriteClientIdentity(const Identity& identity)
{
   WriteFile(ClientIdentityDirectory().File("client.pem"), identity.certificatePem);
   WriteFile(ClientIdentityDirectory().File("client.key"), identity.keyPem);
}

// The client certificate of this process (what Dr::Crypto::GetCertificateKeyPairSource gives),
// installed once and kept until the process ends.
inline const Identity& ClientIdentity()
{
   static const Identity identity = [] {
      Identity made = MakeIdentity("dr-east", "DNS:dr-east.example.com");
      WriteClientIdentity(made);
      const TestSupport::TempDir& directory = ClientIdentityDirectory();
      Dr::Crypto::InitFileBasedCertificateKeyPairSource(directory.File("client.pem"), directory.File("client.key"),
                                                        std::string(), std::string());
      return made;
   }();
   return identity;
}

// The server's certificate names 127.0.0.1 and localhost.
inline const Identity& ServerIdentity()
{
   static const Identity identity = MakeIdentity("hub.example.com", "DNS:localhost,IP:127.0.0.1");
   return identity;
}

// A DR server's certificate names "dr1", the host that clients name it by behind the tunnel.
inline const Identity& DrIdentity()
{
   static const Identity identity = MakeIdentity("dr1", "DNS:dr1");
   return identity;
}

inline Basalt::Ref<Basalt::Crypto::KeyStore> KeyStoreOf(const Identity& identity)
{
   Basalt::Ref<Basalt::Crypto::KeyStore> keyStore;
   Basalt::Crypto::CreateKeyStore(identity.keyDer, identity.certificateDer, {}, keyStore);
   return keyStore;
}

inline HubSim::HubOptions DefaultHubOptions()
{
   HubSim::HubOptions options;
   options.fixtureFile = HUBSIM_FIXTURE;
   options.users = {{"alice", "wonderland"}, {"bob", "builder"}};
   return options;
}

struct SimulatedHubOptions {
   HubSim::HubOptions hub = DefaultHubOptions();
   bool versionsDocument = true; // else only the WSDL answers
   bool wsdlDocument = true;
};

class SimulatedHub {
public:
   using Options = SimulatedHubOptions;

   explicit SimulatedHub(Options options = Options())
      : _options(options), _hub(options.hub), _soap(&_hub.GetAdapterServer(), SoapOptions()), _front(FrontOptions())
   {
      _soap.Start();
      PublishVersionDocuments();
      _front.AddTarget("/sdkTunnel", "127.0.0.1", _soap.GetPort());
      _front.Start();
   }

   HubSim::Hub& Hub() { return _hub; }
   Orrery::SoapServer& Soap() { return _soap; }
   Orrery::TunnelProxy& Front() { return _front; }
   int FrontPort() const { return _front.GetPort(); }
   const std::string& Thumbprint() const { return _soap.GetThumbprint(); }

   // After the advertised API version changed.
   void PublishVersionDocuments()
   {
      if (_options.versionsDocument) {
         _soap.AddDocument("/sdk/cairnServiceVersions.xml", "text/xml", _hub.GetVersionsDocument());
      }
      if (_options.wsdlDocument) {
         _soap.AddDocument("/sdk/cairnService?wsdl", "text/xml", _hub.GetWsdlDocument());
      }
   }

   // The front port tunnels target ("dr1:8095") to the DR server, which must have been started.
   void AddDrServer(const std::string& target, HubSim::DrServer& server)
   {
      _front.AddTarget(target, server.GetAddress(), server.GetPort());
   }

   // A factory for this Hub, its certificate pinned by thumbprint.
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> Factory(bool useClientCertificate = false) const
   {
      return new Dr::HubSoapStubAdapterFactory("127.0.0.1", FrontPort(), Thumbprint(), useClientCertificate);
   }

   // Counts the calls the Hub serves from now on.
   std::shared_ptr<std::atomic<int>> CountCalls()
   {
      auto count = std::make_shared<std::atomic<int>>(0);
      _soap.SetCallHook([count](const Orrery::SoapServer::CallInfo&) { ++*count; });
      return count;
   }

private:
   static Orrery::SoapServer::Options SoapOptions()
   {
      Orrery::SoapServer::Options options;
      options.identity = KeyStoreOf(ServerIdentity());
      options.requestClientCertificate = true;
      return options;
   }
   static Orrery::TunnelProxy::Options FrontOptions() { return {}; }

   const Options _options;
   HubSim::Hub _hub;
   Orrery::SoapServer _soap;
   Orrery::TunnelProxy _front;
};

// Makes the server's object moId answer method with no result at all, as a server that does not
// keep the API's contract might.
inline void AnswerWithNothing(Orrery::AdapterServer& server, const std::string& moId, const Orrery::MethodInfo& method)
{
   Basalt::Ref<Orrery::ManagedObject> object;
   ASSERT_TRUE(server.LookupObject(moId, object)) << moId;
   auto* served = dynamic_cast<HubSim::ServedObject*>(object.Get());
   ASSERT_NE(served, nullptr) << moId;
   served->Handle(method, HubSim::CallGate::Access::Anonymous, [](Orrery::Arguments&) { return Basalt::Ref<Orrery::Any>(); });
}

// A configuration of the test's own in a scratch directory: the credentials store there, and the
// Hub's and the DR server's certificates as the CA bundle. The previous configuration comes back
// afterwards.
class ScratchConfiguration {
public:
   ScratchConfiguration()
   {
      _config = new Basalt::Service::Config(_directory.File("config.xml"));
      Basalt::Ref<Basalt::Service::Config::View> view;
      _config->GetView(view);
      view->SetString("security/credentialsDir", _directory.File("creds"));
      WriteFile(_directory.File("ca.pem"), ServerIdentity().certificatePem + DrIdentity().certificatePem);
      view->SetString("ssl/caBundle", _directory.File("ca.pem"));
      Basalt::Service::GetApp()->SetConfig(_config.Get());
   }
   ~ScratchConfiguration() { Basalt::Service::GetApp()->SetConfig(nullptr); }

private:
   TestSupport::TempDir _directory;
   Basalt::Ref<Basalt::Service::Config> _config;
};

using TestSupport::NamedLogCapture;

} // namespace ConnectionsTest
