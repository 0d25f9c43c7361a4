#pragma once
// Property monitors on a connection's property collector whose context keeps the connection alive
// while the monitor is connected.

#include <common/drConnection.h>
#include <common/hubConnection.h>
#include <common/propertyMonitor.h>

#include <string>

namespace Dr {

// Keeps its connection alive for as long as a monitor holds it.
template <typename Connection>
class StatusMonitorCtx : public PropertyMonitor::PropertyMonitorCtx {
public:
   explicit StatusMonitorCtx(Connection* connection) : _connection(connection) {}
   Connection* GetConnection() const { return _connection.Get(); }

private:
   const Basalt::Ref<Connection> _connection;
};

using HubStatusMonitorCtx = StatusMonitorCtx<HubConnection>;
using DrStatusMonitorCtx = StatusMonitorCtx<DrConnection>;

// A monitor named name (its logger) on the connection's adapter and property collector; reconnect
// is called with the monitor after each disconnect.
void CreateHubStatusMonitor(HubConnection* connection, const std::string& name,
                            PropertyMonitor::ReconnectFunctor reconnect, Basalt::Ref<PropertyMonitor>& out);
void CreateHubStatusMonitor(HubConnection* connection, const std::string& name, Basalt::Ref<PropertyMonitor>& out);
// Without a connection: reconnect supplies the first one.
void CreateHubStatusMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                            Basalt::Ref<PropertyMonitor>& out);

void CreateDrStatusMonitor(DrConnection* connection, const std::string& name,
                           PropertyMonitor::ReconnectFunctor reconnect, Basalt::Ref<PropertyMonitor>& out);
void CreateDrStatusMonitor(DrConnection* connection, const std::string& name, Basalt::Ref<PropertyMonitor>& out);
void CreateDrStatusMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                           Basalt::Ref<PropertyMonitor>& out);

} // namespace Dr
