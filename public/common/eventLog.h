#pragma once
// Messages for the system's event log (syslog here), and printf-style logging for C-style code.

#include <basalt/logger.h>

#include <string>

namespace Dr {

// Event types of LogEvent. An error, a warning or an information also goes to the event log;
// a detail goes to the logger only.
constexpr int EventError = 1;
constexpr int EventWarning = 2;
constexpr int EventInformation = 4;
constexpr int EventDetail = 5;

// Enables LogEvent, reporting under name (the syslog identifier). Only the first call's name
// counts. Returns true.
bool InitEventLog(const std::string& name);

// Records (or, with registerSource false, removes) name as an event source of this machine: a
// file "<name>" in the directory of the setting "eventLog.stateDir" (default
// "/var/lib/tandrel-dr/eventlog"), made when missing, that names the event types reported (7)
// and the library reporting them. False when that fails, when there is nothing to remove, or
// when name could lead outside that directory (empty, ".", "..", or holding "/").
bool RegisterEventLog(bool registerSource, const std::string& name);

// Once InitEventLog was called: logs "[<file's base name>,<line>] <message>" on logger (null:
// the default logger) at level 3, 4, 5 or 6 for the types above, and reports the message alone
// to the event log. A message longer than 4 MB is cut there, after a line saying so. Any other
// type ends the process. Before InitEventLog, does nothing at all.
void LogEvent(Basalt::Service::Logger* logger, int eventType, int line, const char* file, const char* format, ...)
   __attribute__((format(printf, 5, 6)));

// Lines on the default logger: Log at level 5, Warning at level 4; Panic logs at level 0 and ends
// the process.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Dr
