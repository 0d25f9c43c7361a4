#pragma once
// The property collector served over the objects of one adapter server.
//
// Sessions: one collector serves every session of its server, as a Hub's does. A call belongs to the
// session of the calling thread's activation (its key); calls without a session share the key "".
// Each session has its own filters and its own answers; a session's poll sees only its filters, and
// a filter can be destroyed only by its session.
//
// WaitForUpdates(version) is a long poll. A version names a poll chain: "" starts a new chain and
// answers the whole state of the session's filters as enter updates (and their missing objects);
// the version of an answer continues its chain and asks for exactly what changed since it. Each
// chain keeps its own views of the session's filters, so that several chains of one session (two
// watchers on one connection) poll side by side without disturbing each other; every chain sees
// every filter of the session. A poll returns as soon as something changed for the session's
// filters; until then it waits. Filters created while a chain exists are the exception: a client
// that registers many at once would otherwise get one answer per filter. They come with the
// chain's next answer for any other reason, and at the latest CreationBatchMicros (on the process
// clock) after the first of them was created, so a burst of creations is answered once. A chain's
// first poll ("") answers every filter there is at once. The answers of a chain keep this
// contract:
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
// Ending polls, all with RequestCanceled:
// - a newer poll of a chain ends an older one of that chain that still waits; polls of other chains
//   are not touched;
// - CancelWaitForUpdates ends the session's polls that wait at that moment, of every chain; a
//   cancel that finds none does nothing (it is not kept for a later poll);
// - a session keeps at most MaxChains chains: starting one more drops the least recently polled
//   one (its waiting poll ends, and its versions are refused from then on like any unknown one);
// - a poll whose caller is gone (its activation abandoned: the connection dropped, the server
//   stops) ends, and so do the session's polls when it ends and all polls at Shutdown.
// What a change costs: the collector asks its server's change signal which objects changed, and
// evaluates only the filters whose views reached them (or looked for them, as a starting object or
// one a followed property named); filters the change does not reach are not looked at.
//
// The owner registers the collector on its server, and calls Shutdown before withdrawing it.

#include <basalt/lock.h>
#include <orrery/adapterServer.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/lazyArray.h>
#include <orrery/method.h>

#include <functional>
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
   // The same answer, its objects reached and checked at once (the same faults) but each read only
   // as the answer is gone through: what _Invoke answers, for a caller that writes it out item by item.
   Basalt::Ref<LazyArray> RetrieveContentsLazily(DataArray* specSet);
   Basalt::Ref<MoRef> CreateFilter(PropertyCollector::FilterSpec* spec, bool partialUpdates);
   Basalt::Ref<PropertyCollector::UpdateSet> WaitForUpdates(const std::string& version);
   void CancelWaitForUpdates();

   // The session is over (logout): its filters are withdrawn and its poll ends with RequestCanceled.
   void EndSession(const std::string& sessionKey);
   // Ends every session. Later calls fail with ManagedObjectNotFound naming the collector.
   void Shutdown();

   // WaitForUpdates calls in progress, of every session.
   size_t GetPollCount() const;
   // Runs before every call of the collector and its filters that comes through _Invoke (both
   // in-process and remote callers), on the calling thread: it may wait, or throw a fault's
   // exception to refuse the call. Null: none.
   using CallGate = std::function<void(const MethodInfo& method)>;
   void SetCallGate(CallGate gate);

   static constexpr size_t MaxChains = 8;
   // Long enough to gather dozens of creations of a burst in one answer, short enough that the last
   // batch of a burst does not wait long for its answer.
   static constexpr int64_t CreationBatchMicros = 1'000;

private:
   friend class PropertyFilterImpl;
   struct SessionState;
   struct Chain;
   struct PollItem;
   class Poll;

   std::shared_ptr<SessionState> GetSessionLocked(const std::string& key);
   // Whether a filter created now is the first of a batch for one of the session's chains: only
   // then does its poll need waking, to take the batch's deadline; the rest of a burst wakes nobody.
   static bool BeginsABatchLocked(const SessionState& session);
   // Whether a filter of any session watches or looks for the object id.
   bool IsWatchedLocked(const std::string& id) const;
   std::shared_ptr<Chain> ResolveChainLocked(SessionState& session, const std::string& version, bool& wake);
   std::vector<PollItem> TakeItemsLocked(const SessionState& session, Chain& chain) const;
   Basalt::Ref<PropertyCollector::UpdateSet> AnswerLocked(Chain& chain, const std::vector<PollItem>& items);
   void EndSessionLocked(SessionState& session, std::vector<Basalt::Ref<PropertyFilterImpl>>& withdrawn);
   void DestroyFilter(PropertyFilterImpl& filter);
   void PassGate(const MethodInfo& method) const;
   void WakePolls(bool polling) const;

   AdapterServer* const _server;
   const std::shared_ptr<ChangeSignal> _signal; // the server's
   mutable Basalt::System::Mutex _mutex;
   std::map<std::string, std::shared_ptr<SessionState>> _sessions;
   CallGate _gate;
   uint64_t _lastVersion = 0; // of the latest answer to any chain
   uint64_t _lastPollNumber = 0;
   uint64_t _lastFilterNumber = 0;
   size_t _polls = 0;
   bool _shutDown = false;
};

} // namespace Orrery::Core
