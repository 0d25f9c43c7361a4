/*
 * Turns a captured connection failure into the fault exception that matches it for the given host.
 * The fault is chosen by the socket exception's concrete type and, for connect failures, by its
 * errno.
 */
#include <common/connectError.h>

#include <basalt/net.h>
#include <basalt/ssl.h>
#include <drtypes/faults.h>

#include <cerrno>

namespace Dr {

namespace {

template <typename Fault>
[[noreturn]] void ThrowConnectionFault(const std::exception& cause, const std::string& host)
{
   // The fault carries the host and the message of the exception that caused it.
   Basalt::Ref<Fault> fault(new Fault);
   fault->SetHost(host);
   fault->SetFaultMessage(cause.what());
   throw typename Fault::Exception(fault.Get());
}

bool IsUnreachable(int errorCode)
{
   return errorCode == EHOSTUNREACH || errorCode == ENETUNREACH || errorCode == EHOSTDOWN ||
          errorCode == ENETDOWN || errorCode == ETIMEDOUT;
}

} // namespace

// A peer verification failure is rethrown unchanged, and so is any exception not caught here. The
// checks run in order: host not found, refused, unreachable, then timeout. A ConnectException with
// another errno goes on to the later checks, and like any other socket exception it ends as
// ConnectionError.
void ThrowConnectError(const std::exception_ptr& error, const std::string& host, Basalt::Service::Logger* logger)
{
   try {
      std::rethrow_exception(error);
   } catch (const Basalt::Ssl::PeerVerificationException&) {
      throw;
   } catch (const Basalt::Net::SocketException& e) {
      Basalt::Service::LogInternal(logger, 3, "Connection exception: '%1'", e.what());
      if (dynamic_cast<const Basalt::Net::HostNotFoundException*>(&e) != nullptr) {
         ThrowConnectionFault<Fault::DnsLookupFault>(e, host);
      }
      if (dynamic_cast<const Basalt::Net::ConnectException*>(&e) != nullptr) {
         if (e.GetErrorCode() == ECONNREFUSED) {
            ThrowConnectionFault<Fault::ConnectionRefusedFault>(e, host);
         }
         if (IsUnreachable(e.GetErrorCode())) {
            ThrowConnectionFault<Fault::HostUnreachableFault>(e, host);
         }
      }
      if (dynamic_cast<const Basalt::Net::SocketTimeoutException*>(&e) != nullptr) {
         ThrowConnectionFault<Fault::SSLTimeoutFault>(e, host);
      }
      ThrowConnectionFault<Fault::ConnectionError>(e, host);
   }
}

} // namespace Dr
