#pragma once
// Watching properties of managed objects on a server: one long poll on the server's property
// collector, one collector filter per registration, callbacks in arrival order on pool threads,
// and a reconnect functor through which the owner supplies a new connection after a disconnect.

#include <orrery/core/propertyCollector.h>
#include <orrery/dataArray.h>
#include <orrery/moRef.h>
#include <orrery/stubAdapter.h>

#include <basalt/functor.h>
#include <basalt/object.h>

#include <cstdint>
#include <string>

namespace Dr {

class PropertyMonitor : public virtual Basalt::Object {
public:
   using Token = uint32_t;
   static constexpr Token INVALID_TOKEN = 0;

   // An owner-defined object that the monitor keeps referenced while connected and drops on a
   // disconnect (a connection's status context keeps its connection alive this way).
   class PropertyMonitorCtx : public Basalt::ObjectImpl {};

   // (object, changes, deleted): either changes is empty and deleted is true, or changes is not
   // empty and deleted is false.
   using StatusFunctor = Basalt::Functor<void(Orrery::MoRef*, Orrery::DataArray*, bool)>;
   // Called with the monitor after each disconnect; the owner answers with Reconnect.
   using ReconnectFunctor = Basalt::Functor<void(PropertyMonitor*)>;
   using StopCallback = Basalt::Functor<void()>;

   virtual void Stop(bool synchronous) = 0;
   virtual Token RegisterCallback(Orrery::Core::PropertyCollector::FilterSpec* filterSpec, StatusFunctor callback,
                                  bool partialUpdates, bool notifyLeave) = 0;
   virtual Token RegisterCallback(Orrery::MoRef* object, bool all, StatusFunctor callback) = 0;
   virtual Token RegisterCallback(Orrery::MoRef* object, const std::vector<std::string>& paths,
                                  StatusFunctor callback, bool partialUpdates) = 0;
   virtual Token RegisterCallbackReportMissing(Orrery::Core::PropertyCollector::FilterSpec* filterSpec,
                                               StatusFunctor callback, bool partialUpdates, bool notifyLeave) = 0;
   virtual Token RegisterCallbackReportMissing(Orrery::MoRef* object, bool all, StatusFunctor callback) = 0;
   virtual Token RegisterCallbackReportMissing(Orrery::MoRef* object, const std::vector<std::string>& paths,
                                               StatusFunctor callback, bool partialUpdates) = 0;
   virtual void UnregisterCallback(Token token) = 0;
   virtual void Reconnect(Orrery::StubAdapter* adapter, Orrery::Core::PropertyCollector* propertyCollector,
                          PropertyMonitorCtx* context) = 0;
   virtual bool IsConnected() = 0;
   virtual bool IsReconnectPending() = 0;
   virtual void ForceDisconnect() = 0;
   virtual Token RegisterStopCallback(StopCallback callback) = 0;
   virtual void UnregisterStopCallback(Token token) = 0;
};

// name is the monitor's logger name. Connected creation: polling starts at once.
void CreatePropertyMonitor(const std::string& name, Orrery::StubAdapter* adapter,
                           Orrery::Core::PropertyCollector* propertyCollector,
                           PropertyMonitor::PropertyMonitorCtx* context, PropertyMonitor::ReconnectFunctor reconnect,
                           Basalt::Ref<PropertyMonitor>& out);
void CreatePropertyMonitor(const std::string& name, Orrery::StubAdapter* adapter,
                           Orrery::Core::PropertyCollector* propertyCollector,
                           PropertyMonitor::PropertyMonitorCtx* context, Basalt::Ref<PropertyMonitor>& out);
// Without a connection: reconnect (not empty) is called at once, asynchronously, for the first one.
void CreatePropertyMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                           Basalt::Ref<PropertyMonitor>& out);

} // namespace Dr
