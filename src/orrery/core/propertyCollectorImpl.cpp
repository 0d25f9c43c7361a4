#include <orrery/core/propertyCollectorImpl.h>

#include "filterView.h"
#include "query.h"

#include <orrery/changeSignal.h>
#include <orrery/faults.h>

#include <basalt/runTimeFailure.h>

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

// Builds the answer of RetrieveContents: an object that several specs select is one content.
// Most objects are selected once, so the paths read of an object are only gathered into a set
// when a second spec selects it.
class ContentCollector {
public:
   // paths (unique) live as long as the collector.
   void Add(const Query::Visit& visit, const std::vector<std::string>& paths)
   {
      const auto [entry, added] = _byObject.try_emplace(visit.ref->GetId());
      Content& content = entry->second;
      if (added) {
         // The key views the id of the reference that the new content keeps.
         content.object = new PC::ObjectContent(visit.ref.Get());
         content.firstPaths = &paths;
         _contents->Append(content.object.Get());
         Read(*visit.object, content, paths);
         return;
      }
      if (content.readPaths.empty()) {
         content.readPaths.insert(content.firstPaths->begin(), content.firstPaths->end());
      }
      std::vector<std::string> unread;
      for (const std::string& path : paths) {
         if (content.readPaths.insert(path).second) {
            unread.push_back(path);
         }
      }
      Read(*visit.object, content, unread);
   }

   const Ref<DataArray>& GetContents() const { return _contents; }

private:
   struct Content {
      Ref<PC::ObjectContent> object;
      const std::vector<std::string>* firstPaths = nullptr; // read on the first visit
      std::unordered_set<std::string_view> readPaths; // all read, from the second visit on
   };

   static void Read(ManagedObject& object, Content& content, const std::vector<std::string>& paths)
   {
      Ref<DataArray> propSet(content.object->GetPropSet());
      Ref<DataArray> missingSet(content.object->GetMissingSet());
      for (const std::string& path : paths) {
         const Reading reading = ReadProperty(object, path);
         if (reading.fault) {
            AppendTo(missingSet, PC::MissingProperty::StaticType(),
                     Ref<Any>(new PC::MissingProperty(path, reading.fault.Get())).Get());
         } else if (reading.value) {
            AppendTo(propSet, PC::DynamicProperty::StaticType(),
                     Ref<Any>(new PC::DynamicProperty(path, reading.value.Get())).Get());
         }
      }
      content.object->SetPropSet(propSet.Get());
      content.object->SetMissingSet(missingSet.Get());
   }

   Ref<DataArray> _contents{new DataArray(PC::ObjectContent::StaticType())};
   std::unordered_map<std::string_view, Content> _byObject;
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
      if (&method != &PC::Filter::DestroyMethod()) {
         ThrowFault<Fault::NotImplemented>("PropertyFilter has no method " + method.name);
      }
      _collector->DestroyFilter(*this);
   }

   const std::string& GetSessionKey() const { return _sessionKey; }
   const Query& GetQuery() const { return *_query; }
   bool GetPartialUpdates() const { return _partialUpdates; }

   // What the session's client knows of the filter at its latest answer (Last), at the one before
   // (Previous); null: nothing, which is all it knows before any (Nothing).
   std::shared_ptr<const FilterView> GetViewLocked(PropertyCollectorImpl::Base base) const
   {
      BASALT_ASSERT(_collector->_mutex.IsLocked());
      return base == PropertyCollectorImpl::Base::Last       ? _last
             : base == PropertyCollectorImpl::Base::Previous ? _previous
                                                             : nullptr;
   }
   void SetViewLocked(PropertyCollectorImpl::Base base, std::shared_ptr<const FilterView> view)
   {
      BASALT_ASSERT(_collector->_mutex.IsLocked());
      BASALT_ASSERT(base != PropertyCollectorImpl::Base::Nothing);
      (base == PropertyCollectorImpl::Base::Last ? _last : _previous) = std::move(view);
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
   std::shared_ptr<const FilterView> _last;
   std::shared_ptr<const FilterView> _previous;
};

// ---------------------------------------------------------------------------------------------
// Sessions

struct PropertyCollectorImpl::SessionState {
   std::map<std::string, Ref<PropertyFilterImpl>> filters; // by identifier
   uint64_t lastVersion = 0;     // of the latest answer; 0 before the first
   uint64_t previousVersion = 0; // the version the latest answer was computed from; 0 for ""
   uint64_t filterEpoch = 0;     // moves on when a filter is created or destroyed
   uint64_t newestPoll = 0;      // polls before it are superseded
   size_t polls = 0;             // polls of the session in progress
   bool cancelPending = false;
   bool ended = false;
};

// One filter as a poll evaluates it.
struct PropertyCollectorImpl::PollItem {
   Ref<PropertyFilterImpl> filter;
   std::shared_ptr<const FilterView> base;
   FilterDelta delta;
};

// Counts a poll, in its session and in all, while it runs. Made under the collector's mutex.
class PropertyCollectorImpl::PollScope {
public:
   PollScope(PropertyCollectorImpl& collector, SessionState& session) : _collector(collector), _session(session)
   {
      BASALT_ASSERT(_collector._mutex.IsLocked());
      ++_collector._polls;
      ++_session.polls;
   }
   ~PollScope()
   {
      MutexLocker lock(_collector._mutex);
      --_collector._polls;
      --_session.polls;
   }
   PollScope(const PollScope&) = delete;
   PollScope& operator=(const PollScope&) = delete;

private:
   PropertyCollectorImpl& _collector;
   SessionState& _session;
};

PropertyCollectorImpl::PropertyCollectorImpl(AdapterServer* server, std::string moId)
   : ManagedObjectImpl(std::move(moId)), _server(server)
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
   ++session.filterEpoch;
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

void PropertyCollectorImpl::_Invoke(const MethodInfo& method, Arguments& args, Ref<Any>& result)
{
   if (&method == &PC::RetrieveContentsMethod()) {
      result = RetrieveContents(Argument<DataArray>(args, 0));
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
   {
      MutexLocker lock(_mutex);
      if (_shutDown) {
         MakeNotFoundFault(_GetRef())->Throw();
      }
   }
   if (specSet == nullptr) {
      ThrowInvalidArgument("specSet", "RetrieveContents needs filter specs");
   }
   // Every spec is checked before any object is read.
   std::vector<std::unique_ptr<const Query>> queries;
   for (auto* spec : ItemsOf<PC::FilterSpec>(specSet)) {
      queries.push_back(std::make_unique<const Query>(*spec));
   }
   ContentCollector contents;
   for (const auto& query : queries) {
      Query::Reach reach = query->Walk(*_server);
      if (!reach.missing.empty()) {
         MakeNotFoundFault(reach.missing.front().Get())->Throw();
      }
      for (const Query::Visit& visit : reach.visits) {
         if (const std::vector<std::string>* paths =
                visit.selected ? query->GetReportedPaths(visit.object->GetType()) : nullptr) {
            contents.Add(visit, *paths);
         }
      }
   }
   return contents.GetContents();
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
   Ref<PropertyFilterImpl> filter;
   bool polling;
   {
      MutexLocker lock(_mutex);
      std::shared_ptr<SessionState> session = GetSessionLocked(key);
      filter = new PropertyFilterImpl(GetMoId() + "-filter-" + std::to_string(++_lastFilterNumber), this, key, spec,
                                      partialUpdates, std::move(query));
      _server->RegisterObject(filter.Get());
      session->filters.emplace(filter->GetMoId(), filter);
      ++session->filterEpoch;
      polling = session->polls != 0;
   }
   WakePolls(polling);
   return filter->_GetRef();
}

void PropertyCollectorImpl::DestroyFilter(PropertyFilterImpl& filter)
{
   const std::string key = CurrentSessionKey();
   bool polling;
   {
      MutexLocker lock(_mutex);
      auto session = _sessions.find(key);
      // Another session's filter is, for this one, not there.
      if (filter.GetSessionKey() != key || session == _sessions.end() ||
          session->second->filters.erase(filter.GetMoId()) == 0) {
         MakeNotFoundFault(filter._GetRef())->Throw();
      }
      ++session->second->filterEpoch;
      _server->UnregisterObject(&filter);
      polling = session->second->polls != 0;
   }
   WakePolls(polling);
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
      session->cancelPending = true;
      polling = session->polls != 0;
   }
   WakePolls(polling);
}

// The polls look again at what they wait for. They share one signal with property changes, which
// they tell apart by looking.
void PropertyCollectorImpl::WakePolls(bool polling)
{
   if (polling) {
      ChangeSignal::Raise();
   }
}

// ---------------------------------------------------------------------------------------------
// The long poll

PropertyCollectorImpl::Base PropertyCollectorImpl::ResolveVersionLocked(const SessionState& session,
                                                                         const std::string& version,
                                                                         uint64_t& number) const
{
   BASALT_ASSERT(_mutex.IsLocked());
   number = 0;
   if (version.empty()) {
      return Base::Nothing;
   }
   const char* end = version.data() + version.size();
   const auto parsed = std::from_chars(version.data(), end, number);
   if (parsed.ec == std::errc() && parsed.ptr == end && number != 0) {
      if (number == session.lastVersion) {
         return Base::Last;
      }
      if (number == session.previousVersion) {
         return Base::Previous;
      }
   }
   ThrowInvalidArgument("version", "Unknown update version '" + version + "'");
}

void PropertyCollectorImpl::CheckPollLocked(SessionState& session, uint64_t poll)
{
   BASALT_ASSERT(_mutex.IsLocked());
   if (session.ended) {
      ThrowCanceled("The session's filters are gone");
   }
   if (poll != session.newestPoll) {
      ThrowCanceled("A newer WaitForUpdates of the session took over");
   }
   if (session.cancelPending) {
      session.cancelPending = false;
      ThrowCanceled("WaitForUpdates was canceled");
   }
}

std::vector<PropertyCollectorImpl::PollItem> PropertyCollectorImpl::TakeItemsLocked(const SessionState& session,
                                                                                    Base base) const
{
   BASALT_ASSERT(_mutex.IsLocked());
   std::vector<PollItem> items;
   for (const auto& entry : session.filters) {
      items.push_back({entry.second, entry.second->GetViewLocked(base), {}});
   }
   return items;
}

Ref<PC::UpdateSet> PropertyCollectorImpl::AnswerLocked(SessionState& session, uint64_t baseVersion,
                                                      const std::vector<PollItem>& items)
{
   BASALT_ASSERT(_mutex.IsLocked());
   Ref<PC::UpdateSet> answer(new PC::UpdateSet);
   Ref<DataArray> filterSet(new DataArray(PC::FilterUpdate::StaticType()));
   for (const PollItem& item : items) {
      item.filter->SetViewLocked(Base::Previous, item.base);
      item.filter->SetViewLocked(Base::Last, item.delta.view);
      if (item.delta.IsEmpty()) {
         continue;
      }
      Ref<PC::FilterUpdate> update(new PC::FilterUpdate(item.filter->_GetRef()));
      update->SetObjectSet(item.delta.objectSet.Get());
      update->SetMissingSet(item.delta.missingSet.Get());
      filterSet->Append(update.Get());
   }
   session.previousVersion = baseVersion;
   session.lastVersion = ++_lastVersion;
   answer->SetVersion(std::to_string(session.lastVersion));
   answer->SetFilterSet(filterSet.Get());
   return answer;
}

// Nothing changed for the client, but the views now know the objects' newer versions: the next look
// need not go over the same unrelated changes again.
void PropertyCollectorImpl::KeepFresherViewsLocked(Base base, const std::vector<PollItem>& items)
{
   BASALT_ASSERT(_mutex.IsLocked());
   if (base == Base::Nothing) {
      return; // "" is always answered from nothing
   }
   for (const PollItem& item : items) {
      item.filter->SetViewLocked(base, item.delta.view);
   }
}

Ref<PC::UpdateSet> PropertyCollectorImpl::WaitForUpdates(const std::string& version)
{
   // A watcher before any object is looked at: a change made while the filters are evaluated either
   // shows in the evaluation or raises the signal that the wait below is for.
   ChangeSignal::Watcher watcher;
   std::shared_ptr<SessionState> session;
   Base base;
   uint64_t baseVersion;
   uint64_t poll;
   std::optional<PollScope> scope;
   bool supersedes;
   {
      MutexLocker lock(_mutex);
      session = GetSessionLocked(CurrentSessionKey());
      base = ResolveVersionLocked(*session, version, baseVersion);
      poll = ++session->newestPoll;
      supersedes = session->polls != 0;
      scope.emplace(*this, *session);
   }
   WakePolls(supersedes); // the older poll ends
   for (;;) {
      const uint64_t mark = watcher.Mark();
      std::vector<PollItem> items;
      uint64_t epoch;
      {
         MutexLocker lock(_mutex);
         CheckPollLocked(*session, poll);
         epoch = session->filterEpoch;
         items = TakeItemsLocked(*session, base);
      }
      bool changed = false;
      for (PollItem& item : items) {
         item.delta = ComputeDelta(item.filter->GetQuery(), *_server, item.base.get(), item.filter->GetPartialUpdates());
         changed |= !item.delta.IsEmpty();
      }
      {
         MutexLocker lock(_mutex);
         CheckPollLocked(*session, poll);
         if (epoch != session->filterEpoch) {
            continue; // filters came or went while they were evaluated: look again
         }
         if (changed) {
            return AnswerLocked(*session, baseVersion, items);
         }
         KeepFresherViewsLocked(base, items);
      }
      watcher.WaitPast(mark);
   }
}

} // namespace Orrery::Core
