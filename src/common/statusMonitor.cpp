/*
 * Creates property monitors over hub or dr connections. The overloads with a connection wrap it in
 * a StatusMonitorCtx and hand its adapter and property collector to CreatePropertyMonitor, with or
 * without a reconnect functor. The overloads with only a name and a reconnect functor create a
 * monitor with no connection. The hub and dr versions differ only in the connection type.
 */
#include <common/statusMonitor.h>

#include <orrery/core/propertyCollector.h>

namespace Dr {

namespace {

// The Reconnect pack is empty or holds one functor; expanding it just before out picks the
// CreatePropertyMonitor overload with or without reconnect.
template <typename Connection, typename... Reconnect>
void CreateStatusMonitor(Connection* connection, const std::string& name, Basalt::Ref<PropertyMonitor>& out,
                         Reconnect... reconnect)
{
   Basalt::Ref<PropertyMonitor::PropertyMonitorCtx> context(new StatusMonitorCtx<Connection>(connection));
   CreatePropertyMonitor(name, connection->GetAdapter(), connection->GetPropertyCollector(), context.Get(),
                         reconnect..., out);
}

} // namespace

void CreateHubStatusMonitor(HubConnection* connection, const std::string& name,
                            PropertyMonitor::ReconnectFunctor reconnect, Basalt::Ref<PropertyMonitor>& out)
{
   CreateStatusMonitor(connection, name, out, std::move(reconnect));
}

void CreateHubStatusMonitor(HubConnection* connection, const std::string& name, Basalt::Ref<PropertyMonitor>& out)
{
   CreateStatusMonitor(connection, name, out);
}

void CreateHubStatusMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                            Basalt::Ref<PropertyMonitor>& out)
{
   CreatePropertyMonitor(name, std::move(reconnect), out);
}

void CreateDrStatusMonitor(DrConnection* connection, const std::string& name,
                           PropertyMonitor::ReconnectFunctor reconnect, Basalt::Ref<PropertyMonitor>& out)
{
   CreateStatusMonitor(connection, name, out, std::move(reconnect));
}

void CreateDrStatusMonitor(DrConnection* connection, const std::string& name, Basalt::Ref<PropertyMonitor>& out)
{
   CreateStatusMonitor(connection, name, out);
}

void CreateDrStatusMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                           Basalt::Ref<PropertyMonitor>& out)
{
   CreatePropertyMonitor(name, std::move(reconnect), out);
}

} // namespace Dr
