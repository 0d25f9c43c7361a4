#pragma once
// Property monitors on a connection's property collector whose context keeps the connection alive
// while the monitor is connected.

#include <common/drConnection.h>
#include <common/hubConnection.h>
#include <common/propertyMonitor.h>

#include <string>

namespace Dr {

class HubStatusMonitorCtx : public PropertyMonitor::PropertyMonitorCtx {
public:
   explicit HubStatusMonitorCtx(HubConnection* connection) : _connection(connection) {}
   HubConnection* GetConnection() const { return _connection.Get(); }

private:
   const Basalt::Ref<HubConnection> _connection;
};

class DrStatusMonitorCtx : public PropertyMonitor::PropertyMonitorCtx {
public:
   explicit DrStatusMonitorCtx(DrConnection* connection) : _connection(connection) {}
   DrConnection* GetConnection() const { return _connection.Get(); }

private:
   const Basalt::Ref<DrConnection> _connection;
};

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
