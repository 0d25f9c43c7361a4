#pragma once
// The property collector served over the objects of one adapter server.
//
// Sessions: one collector serves every session of its server, as a Hub's does. A call belongs to the
// session of the calling thread's activation (its key); calls without a session share the key "".
// Each session has its own filters and its own answers; a session's poll sees only its filters, and
// a filter can be destroyed only by its session.
//
// WaitForUpdates(version) is a long poll. "" answers the whole state of the session's filters as
// enter updates (and their missing objects); the version of an answer asks for exactly what changed
// since it. A poll returns as soon as something changed for the session's filters; until then it
// waits (a filter created or destroyed makes it look again). The answers keep this contract:
// - versions strictly increase, and one version is one answer, never split;
// - a client that applied every answer up to version V sees each filter as the server had it at V
//   (a property that changed twice may be reported once, with its final value). Objects are read
//   one after another: a change made while an answer is being made may miss it, and then comes
//   with the next one;
// - a poll repeated with the version the client had before its last answer (the answer was lost
//   with a dropped connection) answers every change since that version once: nothing lost, nothing
//   repeated. Any other version is refused with InvalidArgument.
// What a client applies: enter gives an object with every property that has a value (unset ones are
// left out, unreadable ones are in the missing set); modify assigns the properties that changed (a
// null value: now unset); leave drops the object (out of the filter's reach, or gone); a missing
// object drops the starting object of that name (it is not served).
// A newer poll of the same session ends an older one that still waits with RequestCanceled, and so
// does CancelWaitForUpdates; a cancel that finds no poll ends the session's next one.
//
// The owner registers the collector on its server, and calls Shutdown before withdrawing it.

#include <basalt/lock.h>
#include <orrery/adapterServer.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/method.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Orrery::Core {

class PropertyFilterImpl;

class PropertyCollectorImpl : public ManagedObjectImpl, public Invokable, public Basalt::ObjectImpl {
public:
   // Reads the objects that server serves; its filters are served there too.
   PropertyCollectorImpl(AdapterServer* server, std::string moId);
   ~PropertyCollectorImpl() override;

   const Type& GetType() const override { return PropertyCollector::StaticType(); }
   void _Invoke(const MethodInfo& method, Arguments& args, Basalt::Ref<Any>& result) override;

   // The calls, for the calling thread's session. Faults: InvalidProperty for a path that names
   // nothing its type declares; InvalidArgument for an unknown type or selection name; and, from
   // RetrieveContents and CreateFilter, ManagedObjectNotFound naming a starting object that is not
   // served.
   Basalt::Ref<DataArray> RetrieveContents(DataArray* specSet);
   Basalt::Ref<MoRef> CreateFilter(PropertyCollector::FilterSpec* spec, bool partialUpdates);
   Basalt::Ref<PropertyCollector::UpdateSet> WaitForUpdates(const std::string& version);
   void CancelWaitForUpdates();

   // The session is over (logout): its filters are withdrawn and its poll ends with RequestCanceled.
   void EndSession(const std::string& sessionKey);
   // Ends every session. Later calls fail with ManagedObjectNotFound naming the collector.
   void Shutdown();

   // WaitForUpdates calls in progress, of every session.
   size_t GetPollCount() const;

private:
   friend class PropertyFilterImpl;
   struct SessionState;
   struct PollItem;
   class PollScope;
   enum class Base { Nothing, Last, Previous };

   std::shared_ptr<SessionState> GetSessionLocked(const std::string& key);
   Base ResolveVersionLocked(const SessionState& session, const std::string& version, uint64_t& number) const;
   void CheckPollLocked(SessionState& session, uint64_t poll);
   std::vector<PollItem> TakeItemsLocked(const SessionState& session, Base base) const;
   Basalt::Ref<PropertyCollector::UpdateSet> AnswerLocked(SessionState& session, uint64_t baseVersion,
                                                           const std::vector<PollItem>& items);
   void KeepFresherViewsLocked(Base base, const std::vector<PollItem>& items);
   void EndSessionLocked(SessionState& session, std::vector<Basalt::Ref<PropertyFilterImpl>>& withdrawn);
   void DestroyFilter(PropertyFilterImpl& filter);
   static void WakePolls(bool polling);

   AdapterServer* const _server;
   mutable Basalt::System::Mutex _mutex;
   std::map<std::string, std::shared_ptr<SessionState>> _sessions;
   uint64_t _lastVersion = 0; // of the latest answer to any session
   uint64_t _lastFilterNumber = 0;
   size_t _polls = 0;
   bool _shutDown = false;
};

} // namespace Orrery::Core
