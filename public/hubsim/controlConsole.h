#pragma once
// The simulator's control commands as text, one per line, for the hubsim program's standard
// input and for anything else that drives a Hub by text:
//
//   set <moid> <path> <json>          assign a property (path may be nested: runtime.powerState)
//   rename <moid> <name>              rename an object (and the names its information repeats)
//   delete <moid>                     withdraw an object and every list entry naming it
//   add <type> <parent> <name> [json] a new object in the parent's list for its type, with the
//                                     properties of the JSON object; answers its identifier
//   task create [descriptionId]       a running task; answers its identifier
//   task progress <task> <percent>
//   task succeed <task> [json]        with an optional result
//   task succeed-keep <task> [json]   the same, keeping the progress (no final report of 100)
//   task fail <task> [faultType [message]]
//   task advance <task>               the next step of its script
//   task script <kind>[@moid] <json>  the script of the next task of kind that a client starts (on
//                                     that object only with @moid): powerOn, powerOff, register or
//                                     relocate; the JSON as TaskScriptFromJson reads it:
//                                     [{"seconds": 1, "progress": 60}, {"seconds": 1, "state": "error",
//                                       "fault": "cairn.fault.InvalidState", "message": "busy"}]
//   task expiry <seconds>             how long tasks that end from now on stay listed and served
//   drop                              close every client connection and tunnel
//   delay <count> <milliseconds>      the next count calls wait first
//   fail <count> [faultType [message]]  the next count calls fail with that fault
//   delay-call <method>[@session] <count> <milliseconds>
//   fail-call <method>[@session] <count> [faultType [message]]
//                                     the same for the calls of one method (its wire name:
//                                     WaitForUpdates), of one session's only with @session
//   sessions                          the sessions logged in: "<session> <user>" per line
//   end-session <session>             end a session from the server's side
//   restart                           stop and start on the same ports with the same certificate;
//                                     every session is over
//   version <apiVersion>              advertise another API version ("3.0")
//   about-version <version>           the product version in the about information
//   user <name> <password>            add a user
//   extension <key> <subject>         register an extension's certificate subject
//   summary                           the inventory's objects per type
//   help, quit

#include <hubsim/hub.h>

#include <string>

namespace HubSim {

class ControlConsole {
public:
   explicit ControlConsole(Hub& hub) : _hub(hub) {}

   // Runs one command line; the answer is "ok", a value, or "error: " and why. Blank lines and
   // lines starting with '#' answer "".
   std::string Execute(const std::string& line);
   // "quit" was given.
   bool IsDone() const { return _done; }

private:
   std::string Run(const std::string& command, const std::string& rest);
   std::string RunTask(const std::string& rest);

   Hub& _hub;
   bool _done = false;
};

} // namespace HubSim
