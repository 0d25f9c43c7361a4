#include "failureReport.h"

#include <common/connectError.h>
#include <common/credentialsStore.h>

#include <drtypes/faults.h>
#include <orrery/methodFault.h>
#include <orrery/type.h>

#include <basalt/logger.h>
#include <basalt/net.h>
#include <basalt/ssl.h>

#include <cstdio>

namespace DrCtl {

namespace {

constexpr std::string_view kCryptoPrefix = "Crypto Exception: ";

// The credentials store words some of its faults for the record it was ported from (a registry,
// ProtectData); those are kept for its log and told here in this platform's terms.
bool SpeaksOfAnotherPlatform(const std::string& message)
{
   return message.find("registry") != std::string::npos || message.find("ProtectData") != std::string::npos;
}

std::string DescribeStoreFault(const Orrery::MethodFault& fault)
{
   const std::string& message = fault.GetFaultMessage();
   if (!SpeaksOfAnotherPlatform(message)) {
      return message;
   }
   const std::string where = "the credentials store '" + Dr::CredentialsStore::GetDirectory() + "'";
   if (dynamic_cast<const Dr::Fault::StoreAccessError*>(&fault) != nullptr) {
      return where + " could not be read or written (--log-level warning tells why)";
   }
   if (dynamic_cast<const Dr::Fault::StoreCryptoError*>(&fault) != nullptr) {
      return "credentials in " + where + " could not be sealed or opened with its machine key";
   }
   return "credentials in " + where + " are damaged";
}

std::string DescribeFault(const Orrery::MethodFault& fault)
{
   if (dynamic_cast<const Dr::Fault::StoreAccessError*>(&fault) != nullptr ||
       dynamic_cast<const Dr::Fault::StoreCryptoError*>(&fault) != nullptr ||
       dynamic_cast<const Dr::Fault::StoreUnknownError*>(&fault) != nullptr) {
      return DescribeStoreFault(fault);
   }
   return fault.GetType().GetName() + ": " + fault.GetFaultMessage();
}

// The thumbprint the certificate has, for the person to pass once they have checked it (drctl
// probe shows it with the certificate's subject).
std::string DescribeRefusedCertificate(const Basalt::Ssl::PeerVerificationException& error)
{
   const std::string& peer = error.GetPeerThumbprint();
   return error.GetMessage() + (peer.empty() ? std::string() : "; if that certificate is the one to trust, check its "
                                                               "thumbprint and pass --thumbprint " + peer);
}

} // namespace

std::string DescribeFailure(const std::exception_ptr& error)
{
   try {
      try {
         std::rethrow_exception(error);
      } catch (const Basalt::Net::SocketException&) {
         // A link that failed is told as the connection fault it stands for (a refused
         // certificate is rethrown as it is).
         Dr::ThrowConnectError(std::current_exception(), std::string(), Basalt::Service::GetDefaultLogger());
      }
   } catch (const Basalt::Ssl::PeerVerificationException& e) {
      return DescribeRefusedCertificate(e);
   } catch (const Orrery::MethodFault::Exception& e) {
      return DescribeFault(*e.GetFault());
   } catch (const std::exception& e) {
      const std::string text = e.what();
      return text.rfind(kCryptoPrefix, 0) == 0 ? text.substr(kCryptoPrefix.size()) : text;
   } catch (...) {
      return "unknown failure";
   }
}

int ReportFailure()
{
   std::fprintf(stderr, "drctl: %s\n", DescribeFailure(std::current_exception()).c_str());
   return 1;
}

} // namespace DrCtl
