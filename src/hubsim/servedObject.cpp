/*
 * Serves a managed object's properties by dotted path, such as "config.network.port", from a map
 * of top-level property values guarded by _mutex. Set never changes a stored data object in place:
 * SetLocked rebuilds copies along the path, then ChangedPaths compares the old and new values, and
 * _RecordAssigns receives each leaf path that differs. _type's fields define which properties
 * exist, and each value's own type decides which fields a path may walk into. FailReads makes
 * reads of one property throw a SystemError fault. Method calls go to handlers registered with
 * Handle, after the optional CallGate has seen them.
 */
#include <hubsim/servedObject.h>

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/dataType.h>
#include <orrery/faults.h>

#include <basalt/exception.h>

#include <vector>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;
using Orrery::DataObject;
using Orrery::Type;

namespace {

// Always yields at least one segment: "a.b" gives {"a","b"}, "" gives {""}, and "a..b" gives
// {"a","","b"}.
std::vector<std::string> SplitPath(const std::string& path)
{
   std::vector<std::string> segments;
   size_t start = 0;
   for (;;) {
      const size_t dot = path.find('.', start);
      segments.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) {
         return segments;
      }
      start = dot + 1;
   }
}

[[noreturn]] void NoSuchPath(const Type& type, const std::string& path)
{
   throw Basalt::InvalidArgumentException(type.GetName() + " has no property " + path);
}

void CheckValueType(const Any* value, const Type& declared, const std::string& path)
{
   // A null value fits any declared type, and an Any-kind declaration accepts every value;
   // otherwise the value's type must be the declared type or derive from it.
   if (value == nullptr || declared.GetKind() == Orrery::TypeKind::Any || value->GetType().IsA(declared)) {
      return;
   }
   throw Basalt::TypeMismatchException("A value of type " + value->GetType().GetName() + " cannot be assigned to " +
                                       path + " of type " + declared.GetName());
}

// A new data object of the same type holding the same field values.
Ref<DataObject> CopyOf(const DataObject* data, const Type& type)
{
   // The copy is shallow: field references are shared with data, not cloned.
   Ref<DataObject> copy = type.CreateInstance();
   if (!copy) {
      throw Basalt::InvalidArgumentException("Type " + type.GetName() + " cannot be made");
   }
   if (data != nullptr) {
      // Fields are copied by index through type's field count, so type must be data's own type;
      // SetLocked passes it that way.
      for (size_t i = 0; i < type.GetFields().size(); ++i) {
         copy->SetField(static_cast<int>(i), data->GetField(static_cast<int>(i)));
      }
   }
   return copy;
}

// The field a path segment names inside a value of declared type (the value's own type when set).
const Orrery::FieldInfo& FieldOf(const Any* current, const Type& declared, const std::string& name,
                                 const Type& owner, const std::string& path)
{
   // The value's own type is used when set, so fields of a derived type are found; a type that is
   // not a data object has no fields and the path is refused.
   const Type& type = current != nullptr ? current->GetType() : declared;
   const int index = type.GetKind() == Orrery::TypeKind::DataObject ? type.FindField(name) : -1;
   if (index < 0) {
      NoSuchPath(owner, path);
   }
   return type.GetFields()[static_cast<size_t>(index)];
}

// A managed type's fields are its properties, its bases' included.
const Orrery::FieldInfo* FindProperty(const Type& type, const std::string& name)
{
   const int index = type.FindField(name);
   return index >= 0 ? &type.GetFields()[static_cast<size_t>(index)] : nullptr;
}

bool SameLeaf(const Any* a, const Any* b)
{
   if (a == b) {
      return true;
   }
   // Types are compared by address, so values of two distinct but same-named types never match.
   if (a == nullptr || b == nullptr || &a->GetType() != &b->GetType()) {
      return false;
   }
   if (auto* ref = dynamic_cast<const Orrery::MoRef*>(a)) {
      return Orrery::MoRef::AreEqual(ref, static_cast<const Orrery::MoRef*>(b));
   }
   // Boxed primitives and enumeration values; data objects and arrays by their text form.
   return a->ToString() == b->ToString();
}

// The paths under path whose values differ between before and after: into data objects of one
// type field by field, anything else as a whole.
void ChangedPaths(const Any* before, const Any* after, const std::string& path, std::vector<std::string>& changed)
{
   // Example: before config{port=1,host="a"}, after config{port=2,host="a"}, path "config" gives
   // ["config.port"]; if either side is null or the types differ, only "config" is recorded.
   auto* old = dynamic_cast<const DataObject*>(before);
   auto* now = dynamic_cast<const DataObject*>(after);
   if (old == nullptr || now == nullptr || &old->GetType() != &now->GetType()) {
      if (!SameLeaf(before, after)) {
         changed.push_back(path);
      }
      return;
   }
   const auto& fields = now->GetType().GetFields();
   for (size_t i = 0; i < fields.size(); ++i) {
      ChangedPaths(old->GetField(static_cast<int>(i)), now->GetField(static_cast<int>(i)), path + "." + fields[i].name,
                   changed);
   }
}

} // namespace

ServedObject::ServedObject(const Type& type, std::string moId, CallGate* gate)
   : ManagedObjectImpl(std::move(moId)), _type(type), _gate(gate)
{}

// When GetProperty reports no value, GetPathType is called only to throw for a path the type
// lacks; a valid path then returns null.
Ref<Any> ServedObject::Get(const std::string& path)
{
   Ref<Any> value;
   if (!GetProperty(path, value)) {
      GetPathType(path); // throws for a path the type does not have
   }
   return value;
}

const Type& ServedObject::GetPathType(const std::string& path)
{
   const std::vector<std::string> segments = SplitPath(path);
   // segments[0] always exists, since SplitPath never returns an empty list.
   const Orrery::FieldInfo* property = FindProperty(_type, segments[0]);
   if (property == nullptr) {
      NoSuchPath(_type, path);
   }
   std::lock_guard<std::mutex> lock(_mutex);
   const Type* declared = property->type;
   // operator[] inserts a null entry for a property never set. Once the walk meets a null value,
   // it continues on declared types alone.
   Ref<Any> current = _properties[segments[0]];
   for (size_t i = 1; i < segments.size(); ++i) {
      const Orrery::FieldInfo& field = FieldOf(current.Get(), *declared, segments[i], _type, path);
      auto* data = dynamic_cast<DataObject*>(current.Get());
      current = data != nullptr ? data->GetField(field.name) : nullptr;
      declared = field.type;
   }
   return *declared;
}

Ref<Any> ServedObject::SetLocked(Any* current, const Type& declared, const std::string& path, size_t start,
                                 Any* value)
{
   // start equal to npos means the whole path is consumed and value replaces the leaf. Example:
   // for "a.b.c", Set starts at 2 ("b"), the next call at 4 ("c"), and the last at npos.
   if (start == std::string::npos) {
      CheckValueType(value, declared, path);
      return value;
   }
   const size_t dot = path.find('.', start);
   const std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
   const Orrery::FieldInfo& field = FieldOf(current, declared, name, _type, path);
   auto* data = dynamic_cast<DataObject*>(current);
   // A null current is replaced by a fresh instance of the declared type, so setting "a.b" on an
   // unset "a" creates it.
   Ref<DataObject> copy = CopyOf(data, data != nullptr ? data->GetType() : declared);
   // The index is looked up in the copy's own type, which may derive from the declared one.
   const int index = copy->GetType().FindField(name);
   copy->SetField(index, SetLocked(copy->GetField(index), *field.type, path,
                                   dot == std::string::npos ? std::string::npos : dot + 1, value)
                            .Get());
   return copy;
}

void ServedObject::Set(const std::string& path, Any* value)
{
   const size_t dot = path.find('.');
   const std::string name = path.substr(0, dot);
   const Orrery::FieldInfo* property = FindProperty(_type, name);
   if (property == nullptr) {
      NoSuchPath(_type, path);
   }
   std::vector<std::string> changed;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // If SetLocked throws, slot keeps its old value, because the assignment only happens after
      // it returns; before holds the old value alive for the comparison.
      Ref<Any>& slot = _properties[name];
      Ref<Any> before = slot;
      slot = SetLocked(slot.Get(), *property->type, path, dot == std::string::npos ? std::string::npos : dot + 1,
                       value);
      ChangedPaths(before.Get(), slot.Get(), name, changed);
   }
   // Changes are recorded after the lock is released.
   _RecordAssigns(changed);
}

bool ServedObject::_ReadProperty(const std::string& name, Ref<Any>& value)
{
   if (FindProperty(_type, name) == nullptr) {
      return false;
   }
   std::string failure;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // A property with no value set reads as null and still counts as found.
      auto failing = _failingReads.find(name);
      if (failing == _failingReads.end()) {
         auto it = _properties.find(name);
         value = it != _properties.end() ? it->second : nullptr;
         return true;
      }
      // The message is copied under the lock so the fault is built and thrown without holding it.
      failure = failing->second;
   }
   Basalt::Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   fault->SetReason(failure);
   fault->SetFaultMessage(failure);
   throw Orrery::Fault::SystemError::Exception(fault.Get());
}

void ServedObject::FailReads(const std::string& name, const std::string& message)
{
   if (FindProperty(_type, name) == nullptr) {
      throw Basalt::InvalidArgumentException(_type.GetName() + " has no property " + name);
   }
   std::lock_guard<std::mutex> lock(_mutex);
   // An empty message clears the failure, so reads succeed again.
   if (message.empty()) {
      _failingReads.erase(name);
   } else {
      _failingReads[name] = message;
   }
}

void ServedObject::Handle(const Orrery::MethodInfo& method, Access access, Handler handler)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Routes are keyed by the MethodInfo's address, and a later Handle for the same method replaces
   // the earlier one.
   _routes[&method] = Route{access, std::move(handler)};
}

void ServedObject::_Invoke(const Orrery::MethodInfo& method, Orrery::Arguments& args, Ref<Any>& result)
{
   Route route;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _routes.find(&method);
      if (it == _routes.end()) {
         Orrery::ThrowFault<Orrery::Fault::NotImplemented>(method.name + " is not implemented by the simulator");
      }
      // The route is copied so the gate and handler run without holding _mutex.
      route = it->second;
   }
   if (_gate != nullptr) {
      _gate->BeforeCall(method, route.access);
   }
   result = route.handler(args);
}

} // namespace HubSim
