#pragma once
// What every call to a simulated server passes first: injected delays and faults, then the
// session check.

#include <hubsim/servedObject.h>
#include <hubsim/simulatedServer.h>

#include <orrery/activation.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace HubSim {

class CallRules {
public:
   // Throws the server's own "not authenticated" fault.
   using Refusal = void (*)();

   explicit CallRules(Refusal refuse) : _refuse(refuse) {}

   // The next count calls that match fail with a fault of faultType (a registered fault type;
   // Basalt::InvalidArgumentException for any other), or wait delayMicros before they run. A rule
   // replaces the one before it for the same match.
   void FailNext(int count, const std::string& faultType, const std::string& message, const CallMatch& match);
   void DelayNext(int count, int64_t delayMicros, const CallMatch& match);
   // Waits or throws as injected for a call of method (its wire name); then refuses a call that
   // needs a login when the caller's session (which may be null) has none. A rule for the method
   // and session goes before one for the method, one for the session, and one for every call.
   void Check(const std::string& method, CallGate::Access access, Orrery::Session* session);
   // Ends the injected waits of the calls now waiting (they go on at once).
   void ReleaseDelayed();
   // Blocks until count calls wait in an injected delay; false when that does not happen within
   // timeoutMicros.
   bool WaitForDelayed(size_t count, int64_t timeoutMicros);

   // The calling thread's session, or null.
   static Orrery::Session* CurrentSession();

private:
   struct Rule {
      int count = 0;
      std::string faultType;
      std::string message;
      int64_t delayMicros = 0;
   };
   using Key = std::pair<std::string, std::string>; // method, session

   // The most specific rule with calls left for this call, taking one of them; null when none.
   static Rule* TakeLocked(std::map<Key, Rule>& rules, const std::string& method, const std::string& session);
   void DelayLocked(std::unique_lock<std::mutex>& lock, int64_t delayMicros);

   const Refusal _refuse;
   std::mutex _mutex;
   std::map<Key, Rule> _fails;
   std::map<Key, Rule> _delays;
   std::condition_variable _changed;
   size_t _delayed = 0;
   uint64_t _releases = 0;
};

} // namespace HubSim
