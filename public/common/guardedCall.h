#pragma once
// Calls a callback so that no exception leaves it: the exception is logged and dropped.

#include <basalt/logger.h>

#include <string>

namespace Dr {

// Logs the exception being handled at level 4: a fault as "%1: %2" with %2 the fault in its text
// form (every field); another std::exception as "%1: %2" (its what()) and "Backtrace: \n%1";
// anything else as "%1: Unknown exception" and the backtrace. %1 is message. Call only from inside a catch block.
void LogException(Basalt::Service::Logger* logger, const std::string& message);
// As LogException, then "Ignoring exception".
void LogIgnoredException(Basalt::Service::Logger* logger, const std::string& message);

template <typename Call>
void GuardedCall(Basalt::Service::Logger* logger, const char* message, Call&& call) noexcept
{
   try {
      call();
   } catch (...) {
      LogIgnoredException(logger, message);
   }
}

} // namespace Dr
