#pragma once
// What every call to a simulated server passes first: injected delays and faults, then the
// session check.

#include <hubsim/servedObject.h>

#include <orrery/activation.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace HubSim {

class CallRules {
public:
   // Throws the server's own "not authenticated" fault.
   using Refusal = void (*)();

   explicit CallRules(Refusal refuse) : _refuse(refuse) {}

   void FailNext(int count, const std::string& faultType, const std::string& message);
   void DelayNext(int count, int64_t delayMicros);
   // Waits or throws as injected; then refuses a call that needs a login when the caller's
   // session (which may be null) has none.
   void Check(CallGate::Access access, Orrery::Session* session);
   // Ends the injected waits of the calls now waiting (they go on at once).
   void ReleaseDelayed();
   // Blocks until count calls wait in an injected delay; false when that does not happen within
   // timeoutMicros.
   bool WaitForDelayed(size_t count, int64_t timeoutMicros);

   // The calling thread's session, or null.
   static Orrery::Session* CurrentSession();

private:
   const Refusal _refuse;
   std::mutex _mutex;
   int _failCount = 0;
   std::string _faultType;
   std::string _faultMessage;
   int _delayCount = 0;
   int64_t _delayMicros = 0;
   std::condition_variable _changed;
   size_t _delayed = 0;
   uint64_t _releases = 0;

   void DelayLocked(std::unique_lock<std::mutex>& lock, int64_t delayMicros);
};

} // namespace HubSim
