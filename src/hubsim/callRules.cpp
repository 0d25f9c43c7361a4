#include "callRules.h"

#include <orrery/faults.h>

#include <basalt/exception.h>

#include <chrono>

namespace HubSim {

void CallRules::FailNext(int count, const std::string& faultType, const std::string& message)
{
   const std::string type = faultType.empty() ? "orrery.fault.SystemError" : faultType;
   const Orrery::Type* found = Orrery::Type::Find(type);
   if (found == nullptr || !found->IsA(Orrery::MethodFault::StaticType())) {
      throw Basalt::InvalidArgumentException("Not a fault type: " + type);
   }
   std::lock_guard<std::mutex> lock(_mutex);
   _failCount = count;
   _faultType = type;
   _faultMessage = message.empty() ? "Injected failure" : message;
}

void CallRules::DelayNext(int count, int64_t delayMicros)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _delayCount = count;
   _delayMicros = delayMicros;
}

Orrery::Session* CallRules::CurrentSession()
{
   Orrery::Activation* activation = Orrery::GetCurrentActivation();
   return activation != nullptr ? activation->GetSession() : nullptr;
}

void CallRules::DelayLocked(std::unique_lock<std::mutex>& lock, int64_t delayMicros)
{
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

void CallRules::Check(CallGate::Access access, Orrery::Session* session)
{
   std::string faultType;
   std::string message;
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (_delayCount > 0) {
         --_delayCount;
         DelayLocked(lock, _delayMicros);
      }
      if (_failCount > 0) {
         --_failCount;
         faultType = _faultType;
         message = _faultMessage;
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
