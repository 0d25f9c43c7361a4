#pragma once
// The application logger of a server process, built from its log settings.

#include <basalt/config.h>
#include <basalt/logger.h>

#include <string>

namespace Basalt::Service {
class LogManager;
}

namespace Dr {

// Makes the logger "App", whose lines go through a SessionWriter to rotating log files and, when
// enabled, to standard output; it is outside the runtime's root logger, so its lines reach
// nothing else. The settings are read from view, at these paths (all optional; view may be
// null): "directory" (default defaultDirectory), "name" ("tandrel-dr"), "outputToConsole"
// (true), "maxFileSize" (5242880), "maxFileNum" (10), "level" ("info"). Unusable settings never
// fail the call: they become warnings, written through the new logger before anything else.
// The files are continued where an earlier run left them. Throws Basalt::SystemException when
// the log directory or file cannot be made.
// logManager: the runtime's log manager keeps no loggers of its own, so it is not consulted.
void CreateSessionLogger(Basalt::Service::Config::View* view, const std::string& defaultDirectory,
                         Basalt::Service::LogManager* logManager, Basalt::Ref<Basalt::Service::Logger>& logger);

} // namespace Dr
