#include <orrery/core/propertyCollectorImpl.h>

#include "filterView.h"
#include "query.h"

#include <orrery/changeSignal.h>
#include <orrery/faults.h>
#include <orrery/lazyArray.h>

#include <basalt/clock.h>
#include <basalt/runTimeFailure.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace Orrery::Core {

using Basalt::Ref;
using Basalt::System::MutexLocker;
using PC = PropertyCollector;

namespace {

std::string CurrentSessionKey()
{
   Activation* activation = GetCurrentActivation();
   Orrery::Session* session = activation != nullptr ? activation->GetSession() : nullptr;
   return session != nullptr ? session->GetKey() : std::string();
}

template <typename T>
T* Argument(const Arguments& args, size_t index)
{
   return index < args.size() ? dynamic_cast<T*>(args[index].Get()) : nullptr;
}

[[noreturn]] void ThrowCanceled(const std::string& why)
{
   ThrowFault<Fault::RequestCanceled>(why);
}

// The answer of RetrieveContents with every object reached and its paths settled, but nothing read
// yet: each content is read as it is handed out, so that a large answer is never held whole. The
// objects are held until then (one deleted meanwhile is read as it stands). An object that several
// specs select is one content, with the paths of all of them.
class RetrievedContents : public LazyArray {
public:
   // One spec's walk reaches each object once: only several specs need the objects matched.
   explicit RetrievedContents(size_t specs) : LazyArray(PC::ObjectContent::StaticType()), _matched(specs > 1) {}

   // paths (unique) belong to one of the queries.
   void Add(const Query::Visit& visit, const std::vector<std::string>& paths)
   {
      if (!_matched) {
         _entries.push_back({visit.object, visit.ref, &paths, {}});
         return;
      }
      const auto [found, added] = _byObject.try_emplace(visit.ref->GetId(), _entries.size());
      if (added) {
         // The key views the id of the reference that the new entry keeps.
         _entries.push_back({visit.object, visit.ref, &paths, {}});
      } else {
         _entries[found->second].laterPaths.push_back(&paths);
      }
   }

   // The walk is over: no more objects come. queries hold the paths added.
   void EndWalk(std::vector<std::unique_ptr<const Query>> queries)
   {
      _queries = std::move(queries);
      _byObject = {};
   }

   void ForEach(const std::function<void(Any* item)>& take) const override
   {
      for (const Entry& entry : _entries) {
         take(MakeContent(entry).Get());
      }
   }

private:
   struct Entry {
      Ref<ManagedObject> object;
      Ref<MoRef> ref;
      const std::vector<std::string>* firstPaths;
      // Of the later specs that select the object again; most objects are selected once.
      std::vector<const std::vector<std::string>*> laterPaths;
   };

   static Ref<PC::ObjectContent> MakeContent(const Entry& entry)
   {
      Ref<DataArray> propSet;
      Ref<DataArray> missingSet;
      auto read = [&](const std::string& path) {
         const Reading reading = ReadProperty(*entry.object, path);
         if (reading.fault) {
            AppendTo(missingSet, PC::MissingProperty::StaticType(),
                     Ref<Any>(new PC::MissingProperty(path, reading.fault.Get())).Get());
         } else if (reading.value) {
            AppendTo(propSet, PC::DynamicProperty::StaticType(),
                     Ref<Any>(new PC::DynamicProperty(path, reading.value.Get())).Get());
         }
      };
      for (const std::string& path : *entry.firstPaths) {
         read(path);
      }
      if (!entry.laterPaths.empty()) {
         std::unordered_set<std::string_view> done(entry.firstPaths->begin(), entry.firstPaths->end());
         for (const std::vector<std::string>* paths : entry.laterPaths) {
            for (const std::string& path : *paths) {
               if (done.insert(path).second) {
                  read(path);
               }
            }
         }
      }
      Ref<PC::ObjectContent> content(new PC::ObjectContent(entry.ref.Get()));
      content->SetPropSet(propSet.Get());
      content->SetMissingSet(missingSet.Get());
      return content;
   }

   const bool _matched;
   std::vector<std::unique_ptr<const Query>> _queries; // hold the paths the entries view
   std::vector<Entry> _entries;                             // in the order first reached
   std::unordered_map<std::string_view, size_t> _byObject;  // while walking: entry by object id
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Filters

class PropertyFilterImpl : public ManagedObjectImpl, public Invokable, public Basalt::ObjectImpl {
public:
   PropertyFilterImpl(std::string moId, PropertyCollectorImpl* collector, std::string sessionKey, PC::FilterSpec* spec,
                      bool partialUpdates, std::unique_ptr<const Query> query)
      : ManagedObjectImpl(std::move(moId)),
        _collector(collector),
        _sessionKey(std::move(sessionKey)),
        _spec(spec),
        _partialUpdates(partialUpdates),
        _query(std::move(query))
   {}

   const Type& GetType() const override { return PC::Filter::StaticType(); }

   void _Invoke(const MethodInfo& method, Arguments&, Ref<Any>&) override
   {
      _collector->PassGate(method);
      if (&method != &PC::Filter::DestroyMethod()) {
         ThrowFault<Fault::NotImplemented>("PropertyFilter has no method " + method.name);
      }
      _collector->DestroyFilter(*this);
   }

   const std::string& GetSessionKey() const { return _sessionKey; }
   const Query& GetQuery() const { return *_query; }
   bool GetPartialUpdates() const { return _partialUpdates; }

   // Object identifiers whose change may change the filter's updates (see SessionState). Guarded
   // by the collector's mutex.
   std::unordered_set<std::string>& GetWatchedLocked()
   {
      BASALT_ASSERT(_collector->_mutex.IsLocked());
      return _watched;
   }

protected:
   bool _ReadProperty(const std::string& name, Ref<Any>& value) override
   {
      if (name == "spec") {
         value = _spec.Get();
         return true;
      }
      if (name == "partialUpdates") {
         value = Box(_partialUpdates);
         return true;
      }
      return false;
   }

private:
   const Ref<PropertyCollectorImpl> _collector;
   const std::string _sessionKey;
   const Ref<PC::FilterSpec> _spec;
   const bool _partialUpdates;
   const std::unique_ptr<const Query> _query;
   std::unordered_set<std::string> _watched;
};

// ---------------------------------------------------------------------------------------------
// Sessions and their poll chains

namespace {

// The objects whose change may change what a view's filter reports: those it reached, and those it
// looked for and did not find (a starting object, one a followed property named).
template <typename Visit>
void ForEachWatchedId(const FilterView& view, Visit visit)
{
   for (const FilterView::Entry& entry : view.entries) {
      visit(entry.ref->GetId());
   }
   for (const auto& missing : view.missing) {
      visit(missing.first);
   }
   for (const std::string& id : view.unserved) {
      visit(id);
   }
}

} // namespace

// What one client polling with one line of versions knows of the session's filters.
struct PropertyCollectorImpl::Chain {
   struct Slot {
      std::shared_ptr<const FilterView> last;     // at the chain's latest answer (kept fresh since)
      std::shared_ptr<const FilterView> previous; // at the answer before; only while answer == answers
      uint64_t answer = 0;                        // the chain's answer that set previous
   };

   // What the client knew of the filter at the answer before the latest.
   const std::shared_ptr<const FilterView>& PreviousOf(const Slot& slot) const
   {
      return slot.answer == answers ? slot.previous : slot.last;
   }

   // The client lost the latest answer: it knows what it knew before.
   void StepBack()
   {
      for (auto it = views.begin(); it != views.end();) {
         Slot& slot = it->second;
         if (slot.answer == answers) {
            if (!slot.previous) {
               unseen.insert(it->first); // the lost answer entered it
               it = views.erase(it);
               continue;
            }
            slot.last = std::move(slot.previous);
         }
         ++it;
      }
      ++answers;
      lastVersion = previousVersion;
      previousVersion = 0;
      marked = false;
   }

   uint64_t lastVersion = 0;     // of its latest answer; 0 before the first
   uint64_t previousVersion = 0; // of the answer before; 0 for none
   uint64_t answers = 0;         // moves on with each answer and each step back
   uint64_t mark = 0;            // the views hold every change the signal noted up to it...
   bool marked = false;          // ...unless this is false: then they may miss any
   uint64_t newestPoll = 0;      // its polls before it are superseded
   uint64_t lastPolled = 0;      // the collector's number of its latest poll
   size_t polls = 0;             // its polls in progress
   bool dropped = false;
   std::unordered_map<PropertyFilterImpl*, Slot> views;
   std::unordered_set<PropertyFilterImpl*> unseen; // the session's filters it has no view of
   // Filters created since the chain began and not yet taken into unseen: they wait for the next
   // answer, or until freshDue (the first one's creation plus CreationBatchMicros).
   std::unordered_set<PropertyFilterImpl*> fresh;
   int64_t freshDue = 0;
};

struct PropertyCollectorImpl::SessionState {
   // Adds what view (about to be installed in a chain) reaches to what filter watches. The watched
   // set only grows, so it is made anew from the filter's views in the chains and view once it has
   // grown well past what view reaches.
   void WatchLocked(PropertyFilterImpl& filter, const FilterView& view)
   {
      size_t reached = 0;
      ForEachWatchedId(view, [&](const std::string& id) {
         ++reached;
         AddWatchLocked(filter, id);
      });
      if (filter.GetWatchedLocked().size() <= 2 * reached + 64) {
         return;
      }
      UnwatchLocked(filter);
      ForEachWatchedId(view, [&](const std::string& id) { AddWatchLocked(filter, id); });
      for (const auto& chain : chains) {
         auto slot = chain->views.find(&filter);
         if (slot == chain->views.end()) {
            continue;
         }
         for (const FilterView* held : {slot->second.last.get(), chain->PreviousOf(slot->second).get()}) {
            if (held != nullptr) {
               ForEachWatchedId(*held, [&](const std::string& id) { AddWatchLocked(filter, id); });
            }
         }
      }
   }

   void UnwatchLocked(PropertyFilterImpl& filter)
   {
      for (const std::string& id : filter.GetWatchedLocked()) {
         auto it = watchers.find(id);
         if (it != watchers.end() && it->second.erase(&filter) != 0 && it->second.empty()) {
            watchers.erase(it);
         }
      }
      filter.GetWatchedLocked().clear();
   }

   std::map<std::string, Ref<PropertyFilterImpl>> filters; // by identifier
   // Object identifier -> the filters that watch it.
   std::unordered_map<std::string, std::unordered_set<PropertyFilterImpl*>> watchers;
   std::vector<std::shared_ptr<Chain>> chains;
   uint64_t cancels = 0; // polls that began before the latest cancel end
   size_t polls = 0;     // of all chains, in progress
   bool ended = false;

private:
   void AddWatchLocked(PropertyFilterImpl& filter, const std::string& id)
   {
      if (filter.GetWatchedLocked().insert(id).second) {
         watchers[id].insert(&filter);
      }
   }
};

// One filter as a poll evaluates it.
struct PropertyCollectorImpl::PollItem {
   Ref<PropertyFilterImpl> filter;
   std::shared_ptr<const FilterView> base;
   FilterDelta delta;
};

// A WaitForUpdates call in progress: counted in its chain, its session and in all, and woken when
// its caller is gone. Made under the collector's mutex.
class PropertyCollectorImpl::Poll {
public:
   Poll(PropertyCollectorImpl& collector, std::shared_ptr<SessionState> session, std::shared_ptr<Chain> chain)
      : _collector(collector),
        _session(std::move(session)),
        _chain(std::move(chain)),
        _number(++_chain->newestPoll),
        _cancels(_session->cancels),
        _activation(GetCurrentActivation())
   {
      BASALT_ASSERT(_collector._mutex.IsLocked());
      _chain->lastPolled = ++_collector._lastPollNumber;
      ++_chain->polls;
      ++_session->polls;
      ++_collector._polls;
      if (_activation) {
         _activation->SetAbandonWake([signal = _collector._signal] { signal->Raise(); });
      }
   }
   ~Poll()
   {
      if (_activation) {
         _activation->SetAbandonWake(nullptr);
      }
      MutexLocker lock(_collector._mutex);
      --_chain->polls;
      --_session->polls;
      --_collector._polls;
   }
   Poll(const Poll&) = delete;
   Poll& operator=(const Poll&) = delete;

   SessionState& GetSession() const { return *_session; }
   Chain& GetChain() const { return *_chain; }

   // Throws RequestCanceled when the poll is to end.
   void CheckLocked() const
   {
      BASALT_ASSERT(_collector._mutex.IsLocked());
      if (_session->ended) {
         ThrowCanceled("The session's filters are gone");
      }
      if (_chain->dropped) {
         ThrowCanceled("The session started too many other poll chains since this one was polled");
      }
      if (_number != _chain->newestPoll) {
         ThrowCanceled("A newer WaitForUpdates of the same versions took over");
      }
      if (_cancels != _session->cancels) {
         ThrowCanceled("WaitForUpdates was canceled");
      }
      if (_activation && _activation->IsAbandoned()) {
         ThrowCanceled("The caller of WaitForUpdates is gone");
      }
   }

private:
   PropertyCollectorImpl& _collector;
   const std::shared_ptr<SessionState> _session;
   const std::shared_ptr<Chain> _chain;
   const uint64_t _number;
   const uint64_t _cancels;
   const Ref<Activation> _activation;
};

PropertyCollectorImpl::PropertyCollectorImpl(AdapterServer* server, std::string moId)
   : ManagedObjectImpl(std::move(moId)), _server(server), _signal(server->GetChangeSignal())
{}

PropertyCollectorImpl::~PropertyCollectorImpl() = default;

std::shared_ptr<PropertyCollectorImpl::SessionState> PropertyCollectorImpl::GetSessionLocked(const std::string& key)
{
   BASALT_ASSERT(_mutex.IsLocked());
   if (_shutDown) {
      MakeNotFoundFault(_GetRef())->Throw();
   }
   std::shared_ptr<SessionState>& session = _sessions[key];
   if (!session) {
      session = std::make_shared<SessionState>();
   }
   return session;
}

bool PropertyCollectorImpl::BeginsABatchLocked(const SessionState& session)
{
   return std::any_of(session.chains.begin(), session.chains.end(),
                      [](const std::shared_ptr<Chain>& chain) { return chain->fresh.empty(); });
}

bool PropertyCollectorImpl::IsWatchedLocked(const std::string& id) const
{
   BASALT_ASSERT(_mutex.IsLocked());
   return std::any_of(_sessions.begin(), _sessions.end(),
                      [&](const auto& session) { return session.second->watchers.count(id) != 0; });
}

// The filters are handed to the caller, to be released once the mutex is: a filter holds the
// collector.
void PropertyCollectorImpl::EndSessionLocked(SessionState& session, std::vector<Ref<PropertyFilterImpl>>& withdrawn)
{
   BASALT_ASSERT(_mutex.IsLocked());
   session.ended = true;
   for (auto& filter : session.filters) {
      _server->UnregisterObject(filter.second.Get());
      withdrawn.push_back(std::move(filter.second));
   }
   session.filters.clear();
   session.watchers.clear();
   session.chains.clear();
}

void PropertyCollectorImpl::EndSession(const std::string& sessionKey)
{
   std::vector<Ref<PropertyFilterImpl>> withdrawn;
   bool polling;
   {
      MutexLocker lock(_mutex);
      auto it = _sessions.find(sessionKey);
      if (it == _sessions.end()) {
         return;
      }
      EndSessionLocked(*it->second, withdrawn);
      polling = it->second->polls != 0;
      _sessions.erase(it);
   }
   WakePolls(polling);
}

void PropertyCollectorImpl::Shutdown()
{
   std::vector<Ref<PropertyFilterImpl>> withdrawn;
   bool polling;
   {
      MutexLocker lock(_mutex);
      _shutDown = true;
      for (auto& session : _sessions) {
         EndSessionLocked(*session.second, withdrawn);
      }
      _sessions.clear();
      polling = _polls != 0;
   }
   WakePolls(polling);
}

// ---------------------------------------------------------------------------------------------
// Calls

void PropertyCollectorImpl::SetCallGate(CallGate gate)
{
   MutexLocker lock(_mutex);
   _gate.swap(gate);
}

void PropertyCollectorImpl::PassGate(const MethodInfo& method) const
{
   CallGate gate;
   {
      MutexLocker lock(_mutex);
      gate = _gate;
   }
   if (gate) {
      gate(method);
   }
}

void PropertyCollectorImpl::_Invoke(const MethodInfo& method, Arguments& args, Ref<Any>& result)
{
   PassGate(method);
   if (&method == &PC::RetrieveContentsMethod()) {
      result = RetrieveContentsLazily(Argument<DataArray>(args, 0));
   } else if (&method == &PC::CreateFilterMethod()) {
      result = CreateFilter(Argument<PC::FilterSpec>(args, 0), Unbox<bool>(Argument<Any>(args, 1)));
   } else if (&method == &PC::WaitForUpdatesMethod()) {
      result = WaitForUpdates(Unbox<std::string>(Argument<Any>(args, 0)));
   } else if (&method == &PC::CancelWaitForUpdatesMethod()) {
      CancelWaitForUpdates();
   } else {
      ThrowFault<Fault::NotImplemented>("PropertyCollector has no method " + method.name);
   }
}

Ref<DataArray> PropertyCollectorImpl::RetrieveContents(DataArray* specSet)
{
   return RetrieveContentsLazily(specSet)->ToDataArray();
}

Ref<LazyArray> PropertyCollectorImpl::RetrieveContentsLazily(DataArray* specSet)
{
   {
      MutexLocker lock(_mutex);
      if (_shutDown) {
         MakeNotFoundFault(_GetRef())->Throw();
      }
   }
   if (specSet == nullptr) {
      ThrowInvalidArgument("specSet", "RetrieveContents needs filter specs");
   }
   // Every spec is checked, and every walk made, before any object is read.
   std::vector<std::unique_ptr<const Query>> queries;
   for (auto* spec : ItemsOf<PC::FilterSpec>(specSet)) {
      queries.push_back(std::make_unique<const Query>(*spec));
   }
   Ref<RetrievedContents> contents(new RetrievedContents(queries.size()));
   for (const auto& query : queries) {
      Query::Reach reach = query->Walk(*_server);
      if (!reach.missing.empty()) {
         MakeNotFoundFault(reach.missing.front().Get())->Throw();
      }
      for (const Query::Visit& visit : reach.visits) {
         if (const std::vector<std::string>* paths =
                visit.selected ? query->GetReportedPaths(visit.object->GetType()) : nullptr) {
            contents->Add(visit, *paths);
         }
      }
   }
   contents->EndWalk(std::move(queries));
   return Ref<LazyArray>(contents.Get());
}

Ref<MoRef> PropertyCollectorImpl::CreateFilter(PC::FilterSpec* spec, bool partialUpdates)
{
   if (spec == nullptr) {
      ThrowInvalidArgument("spec", "CreateFilter needs a filter spec");
   }
   auto query = std::make_unique<const Query>(*spec);
   if (MoRef* unserved = query->FindUnservedStart(*_server)) {
      MakeNotFoundFault(unserved)->Throw();
   }
   const std::string key = CurrentSessionKey();
   const int64_t now = Basalt::System::GetClock()->NowMicros();
   Ref<PropertyFilterImpl> filter;
   {
      MutexLocker lock(_mutex);
      std::shared_ptr<SessionState> session = GetSessionLocked(key);
      filter = new PropertyFilterImpl(GetMoId() + "-filter-" + std::to_string(++_lastFilterNumber), this, key, spec,
                                      partialUpdates, std::move(query));
      const bool wake = BeginsABatchLocked(*session) || IsWatchedLocked(filter->GetMoId());
      // Serving it notes it on the signal: the session's waiting polls look at it.
      _server->RegisterObject(filter.Get(), wake);
      session->filters.emplace(filter->GetMoId(), filter);
      for (const auto& chain : session->chains) {
         if (chain->fresh.empty()) {
            chain->freshDue = now + CreationBatchMicros;
         }
         chain->fresh.insert(filter.Get());
      }
   }
   return filter->_GetRef();
}

void PropertyCollectorImpl::DestroyFilter(PropertyFilterImpl& filter)
{
   const std::string key = CurrentSessionKey();
   MutexLocker lock(_mutex);
   auto session = _sessions.find(key);
   // Another session's filter is, for this one, not there.
   if (filter.GetSessionKey() != key || session == _sessions.end() ||
       session->second->filters.count(filter.GetMoId()) == 0) {
      MakeNotFoundFault(filter._GetRef())->Throw();
   }
   SessionState& state = *session->second;
   state.UnwatchLocked(filter);
   for (const auto& chain : state.chains) {
      chain->views.erase(&filter);
      chain->unseen.erase(&filter);
      chain->fresh.erase(&filter);
   }
   _server->UnregisterObject(&filter);
   // The caller's stub holds the filter: this is not its last reference.
   state.filters.erase(filter.GetMoId());
}

size_t PropertyCollectorImpl::GetPollCount() const
{
   MutexLocker lock(_mutex);
   return _polls;
}

void PropertyCollectorImpl::CancelWaitForUpdates()
{
   bool polling;
   {
      MutexLocker lock(_mutex);
      std::shared_ptr<SessionState> session = GetSessionLocked(CurrentSessionKey());
      ++session->cancels;
      polling = session->polls != 0;
   }
   WakePolls(polling);
}

// The polls look again at what they wait for. They share the server's signal with its objects'
// changes, which they tell apart by looking.
void PropertyCollectorImpl::WakePolls(bool polling) const
{
   if (polling) {
      _signal->Raise();
   }
}

// ---------------------------------------------------------------------------------------------
// The long poll

std::shared_ptr<PropertyCollectorImpl::Chain> PropertyCollectorImpl::ResolveChainLocked(SessionState& session,
                                                                                        const std::string& version,
                                                                                        bool& wake)
{
   BASALT_ASSERT(_mutex.IsLocked());
   if (version.empty()) {
      if (session.chains.size() >= MaxChains) {
         auto oldest = std::min_element(session.chains.begin(), session.chains.end(),
                                        [](const auto& a, const auto& b) { return a->lastPolled < b->lastPolled; });
         (*oldest)->dropped = true;
         wake |= (*oldest)->polls != 0;
         session.chains.erase(oldest);
      }
      auto chain = std::make_shared<Chain>();
      for (const auto& filter : session.filters) {
         chain->unseen.insert(filter.second.Get());
      }
      session.chains.push_back(chain);
      return chain;
   }
   uint64_t number = 0;
   const char* end = version.data() + version.size();
   const auto parsed = std::from_chars(version.data(), end, number);
   if (parsed.ec == std::errc() && parsed.ptr == end && number != 0) {
      for (const auto& chain : session.chains) {
         if (number == chain->lastVersion) {
            return chain;
         }
         if (number == chain->previousVersion) {
            chain->StepBack();
            return chain;
         }
      }
   }
   ThrowInvalidArgument("version", "Unknown update version '" + version + "'");
}

// The filters the chain has no view of, and those watching an object that changed since its views
// were fresh; every filter when the signal does not remember that far. Newly created filters join
// when any of those are due or their batch is due.
std::vector<PropertyCollectorImpl::PollItem> PropertyCollectorImpl::TakeItemsLocked(const SessionState& session,
                                                                                    Chain& chain) const
{
   BASALT_ASSERT(_mutex.IsLocked());
   std::unordered_set<PropertyFilterImpl*> due(chain.unseen.begin(), chain.unseen.end());
   std::vector<std::string> changed;
   if (chain.views.empty()) {
      // nothing but the unseen
   } else if (!chain.marked || !_signal->GetChangesSince(chain.mark, changed)) {
      for (const auto& view : chain.views) {
         due.insert(view.first);
      }
   } else {
      for (const std::string& id : changed) {
         auto watching = session.watchers.find(id);
         if (watching == session.watchers.end()) {
            continue;
         }
         for (PropertyFilterImpl* filter : watching->second) {
            if (chain.views.count(filter) != 0) {
               due.insert(filter);
            }
         }
      }
   }
   if (!chain.fresh.empty() && (!due.empty() || Basalt::System::GetClock()->NowMicros() >= chain.freshDue)) {
      due.insert(chain.fresh.begin(), chain.fresh.end());
      chain.unseen.merge(chain.fresh);
      chain.fresh.clear();
   }
   std::vector<PollItem> items;
   items.reserve(due.size());
   for (PropertyFilterImpl* filter : due) {
      auto slot = chain.views.find(filter);
      items.push_back({Ref<PropertyFilterImpl>(filter), slot != chain.views.end() ? slot->second.last : nullptr, {}});
   }
   // Answers list filters in one order, whatever order they came due in.
   std::sort(items.begin(), items.end(),
             [](const PollItem& a, const PollItem& b) { return a.filter->GetMoId() < b.filter->GetMoId(); });
   return items;
}

Ref<PC::UpdateSet> PropertyCollectorImpl::AnswerLocked(Chain& chain, const std::vector<PollItem>& items)
{
   BASALT_ASSERT(_mutex.IsLocked());
   ++chain.answers;
   Ref<PC::UpdateSet> answer(new PC::UpdateSet);
   Ref<DataArray> filterSet(new DataArray(PC::FilterUpdate::StaticType()));
   for (const PollItem& item : items) {
      Chain::Slot& slot = chain.views[item.filter.Get()];
      slot.previous = item.base;
      slot.last = item.delta.view;
      slot.answer = chain.answers;
      chain.unseen.erase(item.filter.Get());
      if (item.delta.IsEmpty()) {
         continue;
      }
      Ref<PC::FilterUpdate> update(new PC::FilterUpdate(item.filter->_GetRef()));
      update->SetObjectSet(item.delta.objectSet.Get());
      update->SetMissingSet(item.delta.missingSet.Get());
      filterSet->Append(update.Get());
   }
   chain.previousVersion = chain.lastVersion;
   chain.lastVersion = ++_lastVersion;
   answer->SetVersion(std::to_string(chain.lastVersion));
   answer->SetFilterSet(filterSet.Get());
   return answer;
}

Ref<PC::UpdateSet> PropertyCollectorImpl::WaitForUpdates(const std::string& version)
{
   const std::string key = CurrentSessionKey();
   std::optional<Poll> poll;
   bool wake = false;
   {
      MutexLocker lock(_mutex);
      std::shared_ptr<SessionState> session = GetSessionLocked(key);
      std::shared_ptr<Chain> chain = ResolveChainLocked(*session, version, wake);
      wake |= chain->polls != 0; // the older poll of the chain ends
      poll.emplace(*this, std::move(session), std::move(chain));
   }
   WakePolls(wake);
   SessionState& session = poll->GetSession();
   Chain& chain = poll->GetChain();
   for (;;) {
      std::optional<int64_t> batchDue;
      // Taken before any object is looked at: a change made while the filters are evaluated either
      // shows in the evaluation or is noted after the mark.
      const uint64_t mark = _signal->Mark();
      std::vector<PollItem> items;
      {
         MutexLocker lock(_mutex);
         poll->CheckLocked();
         items = TakeItemsLocked(session, chain);
      }
      for (PollItem& item : items) {
         item.delta = ComputeDelta(item.filter->GetQuery(), *_server, item.base.get(), item.filter->GetPartialUpdates());
      }
      {
         MutexLocker lock(_mutex);
         poll->CheckLocked();
         // A filter destroyed meanwhile is not reported.
         std::erase_if(items, [&](const PollItem& item) {
            auto served = session.filters.find(item.filter->GetMoId());
            return served == session.filters.end() || served->second.Get() != item.filter.Get();
         });
         for (const PollItem& item : items) {
            session.WatchLocked(*item.filter, *item.delta.view);
         }
         chain.mark = mark;
         chain.marked = true;
         if (std::any_of(items.begin(), items.end(), [](const PollItem& item) { return !item.delta.IsEmpty(); })) {
            return AnswerLocked(chain, items);
         }
         // Nothing changed for the client, but the views now know the objects' newer versions: the
         // next look need not go over the same unrelated changes again.
         for (const PollItem& item : items) {
            chain.views[item.filter.Get()].last = item.delta.view;
            chain.unseen.erase(item.filter.Get());
         }
         if (!chain.fresh.empty()) {
            batchDue = chain.freshDue;
         }
      }
      if (batchDue) {
         _signal->WaitPast(mark, *batchDue);
      } else {
         _signal->WaitPast(mark);
      }
   }
}

} // namespace Orrery::Core
