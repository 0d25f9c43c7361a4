#include <common/propertyMonitor.h>

#include <orrery/faults.h>

namespace Dr {

// The monitor itself comes with the property monitoring work; until then creating one is refused
// so that nothing waits on changes that would never be reported.
namespace {

[[noreturn]] void NotAvailable()
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>("The property monitor is not available yet");
}

} // namespace

void CreatePropertyMonitor(const std::string&, Orrery::StubAdapter*, Orrery::Core::PropertyCollector*,
                           PropertyMonitor::PropertyMonitorCtx*, PropertyMonitor::ReconnectFunctor,
                           Basalt::Ref<PropertyMonitor>&)
{
   NotAvailable();
}

void CreatePropertyMonitor(const std::string&, Orrery::StubAdapter*, Orrery::Core::PropertyCollector*,
                           PropertyMonitor::PropertyMonitorCtx*, Basalt::Ref<PropertyMonitor>&)
{
   NotAvailable();
}

void CreatePropertyMonitor(const std::string&, PropertyMonitor::ReconnectFunctor, Basalt::Ref<PropertyMonitor>&)
{
   NotAvailable();
}

} // namespace Dr
