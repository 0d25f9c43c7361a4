/*
 * Keeps rules that make the next matching calls to a simulated server wait or fail, keyed by
 * method and session, with an empty string matching any. Check runs on each call: under the mutex
 * it consumes one delay and then one fault, throws the fault after the lock is released, and then
 * refuses a call that needs a login. Delayed calls count themselves in _delayed, so a test can
 * wait for them with WaitForDelayed and free them with ReleaseDelayed.
 */
#include "callRules.h"

#include <orrery/faults.h>

#include <basalt/exception.h>

#include <chrono>

namespace HubSim {

void CallRules::FailNext(int count, const std::string& faultType, const std::string& message, const CallMatch& match)
{
   // The type is checked when the rule is set, so a bad type is reported to whoever sets the rule
   // rather than to a later call.
   const std::string type = faultType.empty() ? "orrery.fault.SystemError" : faultType;
   const Orrery::Type* found = Orrery::Type::Find(type);
   if (found == nullptr || !found->IsA(Orrery::MethodFault::StaticType())) {
      throw Basalt::InvalidArgumentException("Not a fault type: " + type);
   }
   std::lock_guard<std::mutex> lock(_mutex);
   Rule& rule = _fails[{match.method, match.session}];
   rule.count = count;
   rule.faultType = type;
   rule.message = message.empty() ? "Injected failure" : message;
}

void CallRules::DelayNext(int count, int64_t delayMicros, const CallMatch& match)
{
   std::lock_guard<std::mutex> lock(_mutex);
   Rule& rule = _delays[{match.method, match.session}];
   rule.count = count;
   rule.delayMicros = delayMicros;
}

Orrery::Session* CallRules::CurrentSession()
{
   Orrery::Activation* activation = Orrery::GetCurrentActivation();
   return activation != nullptr ? activation->GetSession() : nullptr;
}

CallRules::Rule* CallRules::TakeLocked(std::map<Key, Rule>& rules, const std::string& method, const std::string& session)
{
   // Example: for method Login from session s1, a Login@s1 rule with calls left wins. Once that
   // rule is used up, the search falls through to Login, then to s1, then to the rule for every
   // call.
   for (const Key& key : {Key{method, session}, Key{method, ""}, Key{"", session}, Key{"", ""}}) {
      auto it = rules.find(key);
      if (it != rules.end() && it->second.count > 0) {
         --it->second.count;
         return &it->second;
      }
   }
   return nullptr;
}

void CallRules::DelayLocked(std::unique_lock<std::mutex>& lock, int64_t delayMicros)
{
   // A release counter rather than a flag: only a ReleaseDelayed issued after this call began
   // waiting ends its wait, and one release ends every wait in progress.
   const uint64_t releases = _releases;
   ++_delayed;
   _changed.notify_all();
   // An injected delay stands for a slow server, in real time whatever clock the process runs on.
   const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayMicros);
   _changed.wait_until(lock, until, [&] { return _releases != releases; });
   --_delayed;
}

void CallRules::ReleaseDelayed()
{
   std::lock_guard<std::mutex> lock(_mutex);
   ++_releases;
   _changed.notify_all();
}

bool CallRules::WaitForDelayed(size_t count, int64_t timeoutMicros)
{
   const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicros);
   std::unique_lock<std::mutex> lock(_mutex);
   return _changed.wait_until(lock, until, [&] { return _delayed >= count; });
}

void CallRules::Check(const std::string& method, CallGate::Access access, Orrery::Session* session)
{
   const std::string sessionKey = session != nullptr ? session->GetKey() : std::string();
   std::string faultType;
   std::string message;
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (const Rule* delay = TakeLocked(_delays, method, sessionKey)) {
         // The wait releases the mutex inside the condition variable, so other calls and rule
         // changes go on during the delay.
         DelayLocked(lock, delay->delayMicros);
      }
      if (const Rule* fail = TakeLocked(_fails, method, sessionKey)) {
         faultType = fail->faultType;
         message = fail->message;
      }
   }
   if (!faultType.empty()) {
      Basalt::Ref<Orrery::DataObject> fault = Orrery::Type::Find(faultType)->CreateInstance();
      auto* methodFault = static_cast<Orrery::MethodFault*>(fault.Get());
      methodFault->SetFaultMessage(message);
      methodFault->Throw();
   }
   if (access == CallGate::Access::LoggedIn && (session == nullptr || !session->IsLoggedIn())) {
      _refuse();
   }
}

} // namespace HubSim
