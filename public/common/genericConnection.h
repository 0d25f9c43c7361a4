#pragma once
// The library's handle on one SOAP server: a stub adapter made by a factory, the API version
// negotiated when it was made, and the server's property collector.

#include <common/soapStubAdapterFactory.h>

#include <basalt/logger.h>
#include <basalt/object.h>
#include <orrery/stubAdapter.h>
#include <orrery/version.h>

#include <string>

namespace Orrery::Core {
class PropertyCollector;
}

namespace Dr {

// The first five characters of a session key: enough to tell sessions apart in a log, too few to
// take one over.
std::string GetPrintableSessionId(const std::string& sessionKey);

// Valid from construction until Close. Connections take no lock of their own: one owner uses one
// at a time.
class GenericConnection : public Basalt::ObjectImpl {
public:
   // The logger of this name under the application's root logger.
   GenericConnection(SoapStubAdapterFactory* factory, const std::string& loggerName);
   GenericConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger);
   ~GenericConnection() override;

   Basalt::Service::Logger* GetLogger() const { return _logger.Get(); }
   Orrery::StubAdapter* GetAdapter() const { return _adapter.Get(); }
   Orrery::Version* GetVersion() const { return _version.Get(); }
   Orrery::Core::PropertyCollector* GetPropertyCollector() const { return _propertyCollector.Get(); }
   std::string GetProxyHost() const { return _factory->GetProxyHost(); }
   int GetProxyPort() const { return _factory->GetProxyPort(); }
   bool IsValid() const { return static_cast<bool>(_adapter); }

   // Closes the adapter; the connection is invalid from then on. Does nothing the second time.
   virtual void Close();

protected:
   // A new adapter and version from the factory.
   void CreateSoapStubAdapter();
   SoapStubAdapterFactory* GetFactory() const { return _factory.Get(); }
   // "host:port" of the link, for messages.
   std::string GetServerName() const;

   Basalt::Ref<Basalt::Service::Logger> _logger;
   Basalt::Ref<Orrery::StubAdapter> _adapter;
   Basalt::Ref<Orrery::Core::PropertyCollector> _propertyCollector;
   Basalt::Ref<SoapStubAdapterFactory> _factory;
   Basalt::Ref<Orrery::Version> _version;
};

// The reference that a service content must name; otherwise the server breaks its contract and
// the connection cannot be made (Orrery::Fault::SystemError, after a level 3 line).
Orrery::MoRef* RequireReference(Orrery::MoRef* reference, const std::string& what, const std::string& serverName,
                                Basalt::Service::Logger* logger);

// Logs "%1 answered with no %2" at level 3 and throws Dr::Fault::ConnectionError: a server that
// leaves out what a call must give cannot be worked with over this connection.
[[noreturn]] void ThrowNoResult(const std::string& what, const std::string& serverName, Basalt::Service::Logger* logger);

// The result a call must give (what names it in the fault), else ThrowNoResult.
template <typename T>
T& RequireResult(T* result, const std::string& what, const std::string& serverName, Basalt::Service::Logger* logger)
{
   if (result == nullptr) {
      ThrowNoResult(what, serverName, logger);
   }
   return *result;
}

} // namespace Dr
