/*
 * Logs the exception being handled at level 4 under a caller's message, with a backtrace for every
 * kind except method faults. The ignored variant adds a line saying the exception is ignored.
 */
#include <common/guardedCall.h>

#include <common/formatterProxy.h>

#include <basalt/systemFactory.h>
#include <orrery/methodFault.h>

namespace Dr {

namespace {

void LogBacktrace(Basalt::Service::Logger* logger)
{
   if (logger != nullptr && logger->IsEnabled(4)) {
      logger->Write(4, "Backtrace: \n" + Basalt::System::GetSystemFactory()->CreateBacktrace());
   }
}

} // namespace

void LogException(Basalt::Service::Logger* logger, const std::string& message)
{
   using Basalt::Service::LogInternal;
   try {
      // Rethrows the exception being handled in order to sort it by type, so these functions must
      // be called from inside a catch block; with none active, the rethrow terminates the program.
      throw;
   } catch (const Orrery::MethodFault::Exception& e) {
      // The fault's text form: its fields tell more than its message alone.
      LogInternal(logger, 4, "%1: %2", message, ExceptionFormatterProxy(e));
   } catch (const std::exception& e) {
      LogInternal(logger, 4, "%1: %2", message, e.what());
      LogBacktrace(logger);
   } catch (...) {
      LogInternal(logger, 4, "%1: Unknown exception", message);
      LogBacktrace(logger);
   }
}

void LogIgnoredException(Basalt::Service::Logger* logger, const std::string& message)
{
   LogException(logger, message);
   Basalt::Service::LogInternal(logger, 4, "Ignoring exception");
}

} // namespace Dr
