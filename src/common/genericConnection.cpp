/*
 * Wraps a SOAP stub adapter made by a factory. The constructor creates the adapter at once, so a
 * factory failure propagates out of construction. The destructor closes it and logs any exception
 * instead of throwing. Two free helpers log a reason at level 3 and throw a fault when a server's
 * service content lacks a reference or a call returns nothing.
 */
#include <common/genericConnection.h>

#include <common/guardedCall.h>

#include <basalt/application.h>
#include <drtypes/faults.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

namespace Dr {

namespace {

Basalt::Ref<Basalt::Service::Logger> LookUpLogger(const std::string& name)
{
   Basalt::Ref<Basalt::Service::Logger> logger;
   Basalt::Service::GetApp()->GetLogManager()->GetLogger(name, logger);
   return logger;
}

} // namespace

std::string GetPrintableSessionId(const std::string& sessionKey)
{
   // The first five characters, or the whole key if it is shorter.
   return sessionKey.substr(0, 5);
}

GenericConnection::GenericConnection(SoapStubAdapterFactory* factory, const std::string& loggerName)
   : GenericConnection(factory, LookUpLogger(loggerName).Get())
{}

GenericConnection::GenericConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger)
   : _logger(logger), _factory(factory)
{
   CreateSoapStubAdapter();
}

GenericConnection::~GenericConnection()
{
   // The qualified call runs this class's Close directly, not a derived override.
   GuardedCall(_logger.Get(), "Failed to close generic connection", [this] { GenericConnection::Close(); });
}

void GenericConnection::Close()
{
   // A second Close finds no adapter and does nothing.
   if (_adapter) {
      // Invalid from here on even if closing fails.
      Basalt::Ref<Orrery::StubAdapter> adapter = _adapter;
      _adapter = nullptr;
      adapter->Close();
   }
}

void GenericConnection::CreateSoapStubAdapter()
{
   try {
      _factory->CreateSoapStubAdapter(_logger.Get(), _adapter, _version);
   } catch (const Basalt::NotInitializedException&) {
      Basalt::Service::LogInternal(_logger.Get(), 3, "InitSSL should have been called by now but has not been.");
      throw;
   }
}

std::string GenericConnection::GetServerName() const
{
   // Host and port joined by a colon, as in "hub1:443".
   return GetProxyHost() + ":" + std::to_string(GetProxyPort());
}

Orrery::MoRef* RequireReference(Orrery::MoRef* reference, const std::string& what, const std::string& serverName,
                                Basalt::Service::Logger* logger)
{
   // A present reference is returned unchanged; a missing one throws SystemError with the same
   // text as both reason and message.
   if (reference == nullptr) {
      const std::string reason = "The service content of " + serverName + " names no " + what;
      Basalt::Service::LogInternal(logger, 3, "%1", reason);
      Basalt::Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
      fault->SetReason(reason);
      fault->SetFaultMessage(reason);
      throw Orrery::Fault::SystemError::Exception(fault.Get());
   }
   return reference;
}

void ThrowNoResult(const std::string& what, const std::string& serverName, Basalt::Service::Logger* logger)
{
   const std::string reason = serverName + " answered with no " + what;
   Basalt::Service::LogInternal(logger, 3, "%1", reason);
   Basalt::Ref<Dr::Fault::ConnectionError> fault(new Dr::Fault::ConnectionError);
   // The server name goes into the fault as its host.
   fault->SetHost(serverName);
   fault->SetFaultMessage(reason);
   throw Dr::Fault::ConnectionError::Exception(fault.Get());
}

} // namespace Dr
