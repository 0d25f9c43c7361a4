#include <orrery/activation.h>

namespace Orrery {

Session::Session(std::string key, std::string userName, std::string localeName)
   : Session(std::move(key), std::move(userName), new Locale(std::move(localeName)))
{}

std::string Session::GetUserName() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _userName;
}

void Session::SetUserName(std::string userName)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _userName = std::move(userName);
}

std::string Session::GetClientSubject() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _clientSubject;
}

void Session::SetClientSubject(std::string subject)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _clientSubject = std::move(subject);
}

namespace {
thread_local Basalt::Ref<Activation> currentActivation;
}

Activation* GetCurrentActivation()
{
   return currentActivation.Get();
}

void SetCurrentActivation(Activation* activation)
{
   currentActivation = activation;
}

} // namespace Orrery
