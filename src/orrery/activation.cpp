#include <orrery/activation.h>

namespace Orrery {

Session::Session(std::string key, std::string userName, std::string localeName)
   : Session(std::move(key), std::move(userName), new Locale(std::move(localeName)))
{}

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
