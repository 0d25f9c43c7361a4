/*
 * Computes the updates for one property filter. Given the view a client last received, it finds
 * which objects are in reach now, which entered, changed or left, and which starting objects are
 * missing, and it builds the new view. DeltaBuilder first records, for each base entry, its change
 * version and changed paths. It reuses the base's reach unless membership or a followed property
 * changed, and otherwise walks the query again. Reached objects are then entered or diffed, and
 * leaves are reported last. With no base, every reported object enters.
 */
#include "filterView.h"

#include <algorithm>

namespace Orrery::Core {

using Basalt::Ref;
using PC = PropertyCollector;

const FilterView::Entry* FilterView::Find(const std::string& id) const
{
   auto it = index.find(id);
   // index maps an identifier to a position in entries, and the pointer stays valid only while
   // entries is unchanged.
   return it != index.end() ? &entries[it->second] : nullptr;
}

namespace {

// What changed in one object of the base view since the client was told about it.
struct ObjectChanges {
   uint64_t version; // the object's version when asked; the reads that follow are at least as new
   std::vector<std::string> paths;
};

class DeltaBuilder {
public:
   DeltaBuilder(const Query& query, AdapterServer& server, const FilterView* base, bool partialUpdates)
      : _query(query), _server(server), _base(base), _partialUpdates(partialUpdates), _view(new FilterView)
   {}

   FilterDelta Build()
   {
      // Taken first, so that anything registered or withdrawn from here on shows next time.
      _view->membership = _server.GetMembershipVersion();
      CollectChanges();
      // When nothing in reach can have moved, the base's visits are replayed instead of walking
      // the server again.
      Query::Reach reach = NeedsWalk() ? _query.Walk(_server) : ReachOfBase();
      _view->unserved = std::move(reach.unserved);
      for (Query::Visit& visit : reach.visits) {
         AddEntry(std::move(visit));
      }
      for (const Ref<MoRef>& ref : reach.missing) {
         // A missing starting object is reported only the first time. emplace drops duplicates
         // within this answer, and the base check drops objects the client was already told of.
         if (_view->missing.emplace(ref->GetId(), ref).second &&
             (_base == nullptr || _base->missing.count(ref->GetId()) == 0)) {
            AppendTo(_missingSet, PC::MissingObject::StaticType(),
                     Ref<Any>(new PC::MissingObject(ref.Get(), MakeNotFoundFault(ref.Get()).Get())).Get());
         }
      }
      ReportLeaves();
      return {_view, _objectSet, _missingSet};
   }

private:
   void CollectChanges()
   {
      if (_base == nullptr) {
         return;
      }
      _changes.resize(_base->entries.size());
      for (size_t i = 0; i < _base->entries.size(); ++i) {
         const FilterView::Entry& entry = _base->entries[i];
         ObjectChanges& changes = _changes[i];
         changes.version = entry.version;
         auto* provider = dynamic_cast<PropertyProvider*>(entry.object.Get());
         // Only an object whose change version moved since the base needs its changed paths.
         // changes.version becomes the version those paths run up to, and that later becomes the
         // entry's version.
         if (provider != nullptr && provider->GetChangeVersion() != entry.version) {
            changes.version = provider->GetChangesSince(entry.version, changes.paths);
         }
      }
   }

   // The objects in reach are those of the base unless one of them went, an object the base looked
   // for came, or a property that the walk followed changed.
   bool NeedsWalk() const
   {
      if (_base == nullptr || (_base->membership != _view->membership && MembershipMatters())) {
         return true;
      }
      for (size_t i = 0; i < _base->entries.size(); ++i) {
         for (const std::string& changed : _changes[i].paths) {
            for (const std::string& traversed : _base->entries[i].traversed) {
               // A change that touches a property the walk followed may lead elsewhere now, so the
               // whole walk is redone.
               if (Touches(changed, traversed)) {
                  return true;
               }
            }
         }
      }
      return false;
   }

   bool MembershipMatters() const
   {
      std::vector<std::string> ids;
      // A history that no longer reaches the base's version counts as mattering, because the
      // identifiers that changed are unknown.
      if (!_server.GetMembershipChangesSince(_base->membership, ids)) {
         return true;
      }
      return std::any_of(ids.begin(), ids.end(), [this](const std::string& id) {
         return _base->index.count(id) != 0 || _base->missing.count(id) != 0 || _base->unserved.count(id) != 0;
      });
   }

   Query::Reach ReachOfBase() const
   {
      Query::Reach reach;
      for (const FilterView::Entry& entry : _base->entries) {
         reach.visits.push_back({entry.object, entry.ref, entry.version, entry.selected, entry.traversed});
      }
      for (const auto& missing : _base->missing) {
         reach.missing.push_back(missing.second);
      }
      reach.unserved = _base->unserved;
      return reach;
   }

   // The base's entry for the same object (not merely the same identifier), with its index.
   const FilterView::Entry* FindInBase(const Query::Visit& visit, size_t& index) const
   {
      const FilterView::Entry* entry = _base != nullptr ? _base->Find(visit.ref->GetId()) : nullptr;
      // Because the objects are compared as well, an identifier reused by a new object gives a
      // fresh entry rather than a modification.
      if (entry == nullptr || entry->object.Get() != visit.object.Get()) {
         return nullptr;
      }
      index = static_cast<size_t>(entry - _base->entries.data());
      return entry;
   }

   // The paths reported of the entry's object; null when the filter does not report it.
   const std::vector<std::string>* ReportedPaths(const FilterView::Entry& entry) const
   {
      return entry.selected ? _query.GetReportedPaths(entry.object->GetType()) : nullptr;
   }

   void AddEntry(Query::Visit visit)
   {
      size_t baseIndex = 0;
      const FilterView::Entry* old = FindInBase(visit, baseIndex);
      // A kept object takes the version its changes were read up to, and a new one takes the
      // version the walk saw.
      const uint64_t version = old != nullptr ? _changes[baseIndex].version : visit.version;
      FilterView::Entry entry{visit.object, visit.ref, version, visit.selected, std::move(visit.traversed), {}};
      if (const std::vector<std::string>* paths = ReportedPaths(entry)) {
         // An object is diffed only if the client was told of it before. One that was skipped then
         // and is selected now is entered whole.
         if (old != nullptr && ReportedPaths(*old) != nullptr) {
            Modify(entry, *old, _changes[baseIndex].paths, *paths);
         } else {
            Enter(entry, *paths);
         }
      }
      _view->index.emplace(entry.ref->GetId(), _view->entries.size());
      _view->entries.push_back(std::move(entry));
   }

   void Enter(FilterView::Entry& entry, const std::vector<std::string>& paths)
   {
      Ref<PC::ObjectUpdate> update(new PC::ObjectUpdate(PC::ObjectUpdate::enter, entry.ref.Get()));
      Ref<DataArray> changeSet, missingSet;
      for (const std::string& path : paths) {
         const Reading reading = ReadProperty(*entry.object, path);
         if (reading.fault) {
            entry.failed.insert(path);
            AddMissing(missingSet, path, reading.fault.Get());
         } else if (reading.value) {
            AddChange(changeSet, path, reading.value.Get());
         }
      }
      Report(update, changeSet, missingSet, true);
   }

   void Modify(FilterView::Entry& entry, const FilterView::Entry& old, const std::vector<std::string>& changed,
               const std::vector<std::string>& paths)
   {
      Ref<DataArray> changeSet, missingSet;
      for (const std::string& path : paths) {
         bool whole = false;
         std::vector<std::string> inside;
         for (const std::string& change : changed) {
            if (!Touches(change, path)) {
               continue;
            }
            // A touching change no longer than the requested path refreshes the whole property.
            // Longer ones are kept, once each, to be read and reported under their own paths.
            if (change.size() <= path.size()) {
               whole = true;
            } else if (std::find(inside.begin(), inside.end(), change) == inside.end()) {
               inside.push_back(change);
            }
         }
         const bool touched = whole || !inside.empty();
         // A failed read is tried again: it may work now although nothing recorded a change.
         const bool failedBefore = old.failed.count(path) != 0;
         if (!touched && !failedBefore) {
            continue;
         }
         // With partial updates off, or after an earlier failure, the whole property is read.
         if (failedBefore || !_partialUpdates) {
            whole = true;
         }
         for (const std::string& name : whole ? std::vector<std::string>{path} : inside) {
            const Reading reading = ReadProperty(*entry.object, name);
            if (!reading.fault) {
               AddChange(changeSet, name, reading.value.Get());
               continue;
            }
            // The failure is recorded under the requested path even when a sub-path was read, so
            // the next answer reads the whole property.
            entry.failed.insert(path);
            // A retried earlier failure that fails again adds nothing, because the client already
            // has that missing entry.
            if (touched) {
               AddMissing(missingSet, name, reading.fault.Get());
            }
         }
      }
      Report(Ref<PC::ObjectUpdate>(new PC::ObjectUpdate(PC::ObjectUpdate::modify, entry.ref.Get())), changeSet,
             missingSet, false);
   }

   // Objects the client has that are out of reach now. A starting object that is gone is reported
   // as missing instead.
   void ReportLeaves()
   {
      if (_base == nullptr) {
         return;
      }
      for (const FilterView::Entry& old : _base->entries) {
         // Objects the client was never told of, and starting objects now reported missing, get no
         // leave.
         if (ReportedPaths(old) == nullptr || _view->missing.count(old.ref->GetId()) != 0) {
            continue;
         }
         const FilterView::Entry* now = _view->Find(old.ref->GetId());
         if (now != nullptr && ReportedPaths(*now) != nullptr) {
            continue; // still there, or entered again as another object under the same identifier
         }
         AppendTo(_objectSet, PC::ObjectUpdate::StaticType(),
                  Ref<Any>(new PC::ObjectUpdate(PC::ObjectUpdate::leave, old.ref.Get())).Get());
      }
   }

   void Report(const Ref<PC::ObjectUpdate>& update, const Ref<DataArray>& changeSet, const Ref<DataArray>& missingSet,
               bool always)
   {
      // A modify with nothing in it is dropped, but an enter is always sent so the client learns
      // of the object.
      if (!always && !changeSet && !missingSet) {
         return;
      }
      update->SetChangeSet(changeSet.Get());
      update->SetMissingSet(missingSet.Get());
      AppendTo(_objectSet, PC::ObjectUpdate::StaticType(), update.Get());
   }

   static void AddChange(Ref<DataArray>& changeSet, const std::string& name, Any* value)
   {
      AppendTo(changeSet, PC::Change::StaticType(), Ref<Any>(new PC::Change(name, PC::Change::assign, value)).Get());
   }

   static void AddMissing(Ref<DataArray>& missingSet, const std::string& path, MethodFault* fault)
   {
      AppendTo(missingSet, PC::MissingProperty::StaticType(), Ref<Any>(new PC::MissingProperty(path, fault)).Get());
   }

   const Query& _query;
   AdapterServer& _server;
   const FilterView* const _base;
   const bool _partialUpdates;
   std::vector<ObjectChanges> _changes; // by index into the base's entries
   // _view is shared with the returned delta. The two sets stay null until their first item is
   // appended.
   std::shared_ptr<FilterView> _view;
   Ref<DataArray> _objectSet;
   Ref<DataArray> _missingSet;
};

} // namespace

FilterDelta ComputeDelta(const Query& query, AdapterServer& server, const FilterView* base, bool partialUpdates)
{
   return DeltaBuilder(query, server, base, partialUpdates).Build();
}

} // namespace Orrery::Core
