#pragma once
// What the client of a filter knows after an answer, and the updates that bring it to the present.

#include "query.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Orrery::Core {

// One filter's objects as a client knows them once it applied the answers up to some version. It
// keeps no values: each object's change version says what the client has not been told yet, and
// values are read when they are reported.
struct FilterView {
   struct Entry {
      Basalt::Ref<ManagedObject> object;
      Basalt::Ref<MoRef> ref;
      uint64_t version;                   // changes after it are not reported yet
      bool selected;                      // reached other than through skip
      std::vector<std::string> traversed; // properties the walk followed from it
      std::set<std::string> failed;       // reported properties whose last read raised a fault
   };

   uint64_t membership = 0;    // the server's membership version before the objects were walked
   std::vector<Entry> entries; // every object the walk reached, in its order
   std::unordered_map<std::string, size_t> index; // into entries, by object identifier
   std::map<std::string, Basalt::Ref<MoRef>> missing; // starting objects that were not served
   std::unordered_set<std::string> unserved; // objects that followed properties named, not served

   const Entry* Find(const std::string& id) const;
};

struct FilterDelta {
   std::shared_ptr<const FilterView> view; // what the client knows once it applied the updates
   Basalt::Ref<DataArray> objectSet;       // ObjectUpdate items; null when there are none
   Basalt::Ref<DataArray> missingSet;      // MissingObject items; null when there are none

   bool IsEmpty() const { return !objectSet && !missingSet; }
};

// The updates that take a client from base (null: a client that knows nothing) to the present state
// of what query selects on server. partialUpdates reports a change inside a requested property
// under its own path instead of the whole property.
FilterDelta ComputeDelta(const Query& query, AdapterServer& server, const FilterView* base, bool partialUpdates);

} // namespace Orrery::Core
