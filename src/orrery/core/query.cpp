/*
 * Compiles a property collector filter spec into a graph of traversals, starting objects and
 * property sets, then walks that graph over the objects a server serves. The Compiler checks every
 * type and path up front and resolves selections by name, including names that point forward or
 * back. It makes one node per traversal spec, so a cycle in the spec becomes a loop in the graph
 * rather than endless copies. The Walker begins at each start, follows each traversal's property
 * to the objects it references, and records each object once, in reach order, with whether it was
 * selected and which paths were followed from it. GetReportedPaths turns the property specs into a
 * path list per type, cached under a mutex.
 */
#include "query.h"

#include <orrery/faults.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace Orrery::Core {

using Basalt::Ref;
using PC = PropertyCollector;

// A compiled traversal spec: the type it applies to, the property it follows, whether the objects
// it reaches stay unselected, and the traversals applied next to each of them. Nodes are owned by
// _traversals, and select may point back at this node.
struct Query::Traversal {
   const Type* type;
   std::string path;
   bool skip;
   std::vector<const Traversal*> select;
};

// A starting object, whether it stays unselected, and the traversals applied to it first.
struct Query::Start {
   Ref<MoRef> ref;
   bool skip;
   std::vector<const Traversal*> select;
};

// One property spec: the type it covers (subtypes too, by the IsA test in GetReportedPaths),
// whether every declared property is reported, and its checked paths.
struct Query::Properties {
   const Type* type;
   bool all;
   std::vector<std::string> paths;
};

namespace {

// Throws InvalidArgument both for an unknown name and for a type of any other kind, such as a data
// object type.
const Type& FindManagedType(const std::string& name)
{
   const Type* type = Type::Find(name);
   if (type == nullptr || type->GetKind() != TypeKind::ManagedObject) {
      ThrowInvalidArgument("type", "Unknown managed object type '" + name + "'");
   }
   return *type;
}

// Whether path names a property of type and, below it, fields of the declared data types. A type
// that declares no properties is read as it comes: every path passes.
bool IsDeclaredPath(const Type& type, const std::string& path)
{
   if (type.GetFields().empty()) {
      return !path.empty();
   }
   // Takes one dot-separated segment at a time: for "a.b.c", "a" must be a field of type, "b" a
   // field of a's declared type, and "c" a field of b's, each step descending into the field's
   // declared type.
   const Type* current = &type;
   size_t start = 0;
   for (;;) {
      const size_t dot = path.find('.', start);
      const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      const TypeKind kind = current->GetKind();
      if (kind == TypeKind::Any) {
         return true; // what lies below a value of any type is known only when it is read
      }
      // Only data and managed object types have fields to look up, so a segment left below any
      // other kind, such as a string or an array, fails.
      const int index = kind == TypeKind::DataObject || kind == TypeKind::ManagedObject ? current->FindField(name) : -1;
      if (index < 0) {
         return false;
      }
      current = current->GetFields()[static_cast<size_t>(index)].type;
      // The last segment named a declared field, whatever that field's type is.
      if (dot == std::string::npos) {
         return true;
      }
      start = dot + 1;
   }
}

// Throws InvalidProperty naming both the rejected path and the type's name.
void CheckPath(const Type& type, const std::string& path)
{
   if (!IsDeclaredPath(type, path)) {
      Ref<Fault::InvalidProperty> fault(new Fault::InvalidProperty);
      fault->SetName(path);
      fault->SetFaultMessage("Invalid property path '" + path + "' for type " + type.GetName());
      fault->Throw();
   }
}

// Turns the text of an exception that carries no fault into a SystemError, used both as its reason
// and as its message.
Ref<MethodFault> SystemErrorFault(const std::string& reason)
{
   Ref<Fault::SystemError> fault(new Fault::SystemError);
   fault->SetReason(reason);
   fault->SetFaultMessage(reason);
   return fault;
}

// The references a traversed property holds: one MoRef or an array of them.
std::vector<MoRef*> ReferencesIn(Any* value)
{
   if (auto* ref = dynamic_cast<MoRef*>(value)) {
      return {ref};
   }
   // Anything that is not a single reference is handed on as a DataArray, or as null when the cast
   // fails.
   return ItemsOf<MoRef>(dynamic_cast<DataArray*>(value));
}

// Keeps first-seen order. The search is linear in the list's length.
template <typename T>
void AddOnce(std::vector<T>& items, const T& item)
{
   if (std::find(items.begin(), items.end(), item) == items.end()) {
      items.push_back(item);
   }
}

} // namespace

// Throws the fault's Exception type directly, carrying the fault, rather than going through the
// fault's own Throw.
void ThrowInvalidArgument(const std::string& argument, const std::string& message)
{
   Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument);
   fault->SetInvalidProperty(argument);
   fault->SetFaultMessage(message);
   throw Fault::InvalidArgument::Exception(fault.Get());
}

Reading ReadProperty(ManagedObject& object, const std::string& path)
{
   Reading reading;
   auto* provider = dynamic_cast<PropertyProvider*>(&object);
   if (provider == nullptr) {
      // Neither value nor fault is set, which reads as unset.
      return reading;
   }
   try {
      // A false return means the path did not resolve, so any partial value is cleared.
      if (!provider->GetProperty(path, reading.value)) {
         reading.value.Reset();
      }
   } catch (const MethodFault::Exception& e) {
      reading.value.Reset();
      // A fault exception normally carries its fault. One that carries none is turned into a
      // SystemError built from its message.
      reading.fault = e.GetFault() != nullptr ? Ref<MethodFault>(e.GetFault()) : SystemErrorFault(e.GetMessage());
   } catch (const std::exception& e) {
      reading.value.Reset();
      // Exceptions outside these two families still propagate to the caller.
      reading.fault = SystemErrorFault(e.what());
   }
   return reading;
}

// obj is dereferenced for its id, so it must not be null.
Ref<MethodFault> MakeNotFoundFault(MoRef* obj)
{
   Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound);
   fault->SetObj(obj);
   fault->SetFaultMessage("The object '" + obj->GetId() +
                          "' has already been deleted or has not been completely created");
   return fault;
}

// The array is made only on the first append, so a result with nothing appended stays null.
void AppendTo(Ref<DataArray>& array, const Type& elementType, Any* item)
{
   if (!array) {
      array = new DataArray(elementType);
   }
   array->Append(item);
}

uint64_t GetObjectVersion(ManagedObject& object)
{
   auto* provider = dynamic_cast<PropertyProvider*>(&object);
   return provider != nullptr ? provider->GetChangeVersion() : 0;
}

// Tests whether the shorter string is a prefix of the longer that ends at a dot. "a" and "a.b"
// touch in either order, and "a" touches "a", but "a" and "ab" do not, since the next character is
// 'b', not '.'.
bool Touches(const std::string& changed, const std::string& path)
{
   const std::string& shorter = changed.size() < path.size() ? changed : path;
   const std::string& longer = changed.size() < path.size() ? path : changed;
   return longer.compare(0, shorter.size(), shorter) == 0 &&
          (longer.size() == shorter.size() || longer[shorter.size()] == '.');
}

// ---------------------------------------------------------------------------------------------
// Compiling

class Query::Compiler {
public:
   // Writes straight into the query's members. It lives for one Compile call, made from the Query
   // constructor.
   explicit Compiler(Query& query) : _query(query) {}

   // Property specs are checked before object specs. Any throw leaves the Query constructor, so no
   // half-built query exists afterwards.
   void Compile(const PC::FilterSpec& spec)
   {
      for (auto* properties : ItemsOf<PC::PropertySpec>(spec.GetPropSet())) {
         const Type& type = FindManagedType(properties->GetTypeName());
         // A copy, because the paths are moved into the stored Properties.
         std::vector<std::string> paths = properties->GetPathSet();
         for (const std::string& path : paths) {
            CheckPath(type, path);
         }
         _query._properties.push_back({&type, properties->GetAll(), std::move(paths)});
      }
      const std::vector<PC::ObjectSpec*> objects = ItemsOf<PC::ObjectSpec>(spec.GetObjectSet());
      // A selection may name a traversal that is defined further on: learn every name first.
      for (auto* object : objects) {
         CollectNames(object->GetSelectSet());
      }
      for (auto* object : objects) {
         if (object->GetObj() == nullptr) {
            ThrowInvalidArgument("obj", "An object spec names no object");
         }
         // Each start resolves its own select set. A traversal spec shared between starts still
         // compiles once, through _compiled.
         _query._starts.push_back({object->GetObj(), object->GetSkip(), Resolve(object->GetSelectSet())});
      }
   }

private:
   // Descends depth first into nested select sets. _seen skips a spec met before, so a spec that
   // lists itself does not recurse forever. Unnamed specs are still descended into. When two specs
   // share a name, emplace keeps the first one met.
   void CollectNames(const DataArray* selectSet)
   {
      for (auto* traversal : ItemsOf<PC::TraversalSpec>(selectSet)) {
         if (!_seen.insert(traversal).second) {
            continue;
         }
         const std::string name = traversal->GetName();
         if (!name.empty()) {
            _named.emplace(name, traversal);
         }
         CollectNames(traversal->GetSelectSet());
      }
   }

   // A selection that is itself a traversal spec is compiled as it is. A plain selection refers by
   // name to a spec collected earlier, and an unknown name throws InvalidArgument.
   std::vector<const Traversal*> Resolve(const DataArray* selectSet)
   {
      std::vector<const Traversal*> resolved;
      for (auto* selection : ItemsOf<PC::SelectionSpec>(selectSet)) {
         auto* traversal = dynamic_cast<const PC::TraversalSpec*>(selection);
         if (traversal == nullptr) {
            const std::string name = selection->GetName();
            auto named = _named.find(name);
            if (named == _named.end()) {
               ThrowInvalidArgument("selectSet", "No traversal spec is named '" + name + "'");
            }
            traversal = named->second;
         }
         resolved.push_back(CompileTraversal(*traversal));
      }
      return resolved;
   }

   // Memoised by spec address, so a spec reached from several selections yields one node.
   const Traversal* CompileTraversal(const PC::TraversalSpec& spec)
   {
      if (auto compiled = _compiled.find(&spec); compiled != _compiled.end()) {
         return compiled->second;
      }
      auto node = std::make_unique<Traversal>();
      Traversal* traversal = node.get();
      traversal->type = &FindManagedType(spec.GetTypeName());
      traversal->path = spec.GetPath();
      CheckPath(*traversal->type, traversal->path);
      traversal->skip = spec.GetSkip();
      // The raw pointer stays valid after the move, since the vector owns the node through a
      // unique_ptr.
      _query._traversals.push_back(std::move(node));
      // Known before its selections are: they may lead back to it.
      _compiled.emplace(&spec, traversal);
      traversal->select = Resolve(spec.GetSelectSet());
      return traversal;
   }

   Query& _query;
   std::set<const PC::TraversalSpec*> _seen;
   std::map<std::string, const PC::TraversalSpec*> _named;
   std::map<const PC::TraversalSpec*, const Traversal*> _compiled;
};

Query::Query(const PC::FilterSpec& spec)
{
   Compiler(*this).Compile(spec);
}

Query::~Query() = default;

// Takes every property spec whose type is type or one of its bases, in spec order. An all-spec
// adds every field declared by the object's own type before its listed paths, and repeats are
// dropped. For example, a base-type spec listing "name" followed by an all-spec for the type
// itself yields "name", then the type's other fields. The result, null included, is cached under
// the mutex, so the pointer stays valid for the query's lifetime.
const std::vector<std::string>* Query::GetReportedPaths(const Type& type) const
{
   std::lock_guard<std::mutex> lock(_reportedMutex);
   auto known = _reported.find(&type);
   if (known != _reported.end()) {
      return known->second.get();
   }
   // Stays null unless some spec takes the type.
   std::unique_ptr<std::vector<std::string>> paths;
   for (const Properties& properties : _properties) {
      if (!type.IsA(*properties.type)) {
         continue;
      }
      if (!paths) {
         paths = std::make_unique<std::vector<std::string>>();
      }
      if (properties.all) {
         for (const FieldInfo& property : type.GetFields()) {
            AddOnce(*paths, property.name);
         }
      }
      for (const std::string& path : properties.paths) {
         AddOnce(*paths, path);
      }
   }
   return _reported.emplace(&type, std::move(paths)).first->second.get();
}

// ---------------------------------------------------------------------------------------------
// Walking

class Query::Walker {
public:
   Walker(const Query& query, AdapterServer& server) : _query(query), _server(server) {}

   // Takes the starts in spec order. A start the server does not serve goes to missing, and its
   // traversals are skipped. _reach is moved out, so one Walker runs once.
   Reach Run()
   {
      for (const Start& start : _query._starts) {
         Ref<ManagedObject> object;
         if (!_server.LookupObject(start.ref->GetId(), object)) {
            _reach.missing.push_back(start.ref);
            continue;
         }
         const size_t index = Add(object);
         // A start already reached by a traversal keeps its first visit. Selection only ever turns
         // on, since |= keeps a true set by any earlier route.
         _reach.visits[index].selected |= !start.skip;
         for (const Traversal* traversal : start.select) {
            Apply(*traversal, index);
         }
      }
      return std::move(_reach);
   }

private:
   // Returns the visit index for the object's id. A new id appends a visit holding the current
   // change version, and a repeated id yields the first index, so version is the one seen first.
   size_t Add(const Ref<ManagedObject>& object)
   {
      MoRef* ref = object->_GetRef();
      // The key views the id of the reference that the object, held by its visit, keeps.
      auto [it, added] = _index.emplace(std::string_view(ref->GetId()), _reach.visits.size());
      if (added) {
         _reach.visits.push_back({object, ref, GetObjectVersion(*object), false, {}});
      }
      return it->second;
   }

   // Reads the traversal's property, then applies each of its selections to every object reached,
   // depth first.
   void Apply(const Traversal& traversal, size_t index)
   {
      // A copy: visits may grow (and move) while the walk goes deeper.
      const Ref<ManagedObject> object = _reach.visits[index].object;
      // A traversal applies only to objects of its type or a subtype, and at most once per visit
      // and traversal pair. That pair set is what ends cycles, such as a property that leads back
      // to an earlier object.
      if (!object->GetType().IsA(*traversal.type) || !_applied.emplace(index, &traversal).second) {
         return;
      }
      // Recorded before the read, so the path counts as traversed even when the read yields
      // nothing.
      AddOnce(_reach.visits[index].traversed, traversal.path);
      // Any fault in the reading is not looked at here: the walk uses only the references in the
      // value.
      const Reading reading = ReadProperty(*object, traversal.path);
      for (MoRef* ref : ReferencesIn(reading.value.Get())) {
         Ref<ManagedObject> target;
         if (!_server.LookupObject(ref->GetId(), target)) {
            // Only the id is kept, in a set, so a reference that several properties name counts
            // once.
            _reach.unserved.insert(ref->GetId());
            continue;
         }
         const size_t reached = Add(target);
         _reach.visits[reached].selected |= !traversal.skip;
         for (const Traversal* next : traversal.select) {
            Apply(*next, reached);
         }
      }
   }

   const Query& _query;
   AdapterServer& _server;
   Reach _reach;
   // Maps an id to its visit index. Each key views the id string of a MoRef that a visit holds.
   std::unordered_map<std::string_view, size_t> _index;
   // Visit index and traversal pairs already applied.
   std::set<std::pair<size_t, const Traversal*>> _applied;
};

// A fresh Walker per call, so walks of one const query share no state.
Query::Reach Query::Walk(AdapterServer& server) const
{
   return Walker(*this, server).Run();
}

// Looks only at the starts and stops at the first one not served. No property is read.
MoRef* Query::FindUnservedStart(AdapterServer& server) const
{
   for (const Start& start : _starts) {
      Ref<ManagedObject> object;
      if (!server.LookupObject(start.ref->GetId(), object)) {
         return start.ref.Get();
      }
   }
   return nullptr;
}

} // namespace Orrery::Core
