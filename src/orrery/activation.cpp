#include <orrery/activation.h>

namespace Orrery {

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
