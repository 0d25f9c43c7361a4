/*
 * Reads a set of properties of one or more managed objects of one type in a single property
 * collector request and keeps the values for lookup. Every constructor funnels into Init, which
 * gathers the objects without duplicates and the property names, sends the request through
 * Retrieve and indexes the reply by object id and property name in ParsePcResults. Objects the
 * server reports as gone are dropped from the request, which is retried, and remembered, so GetAny
 * throws a not-found fault for them; a property that did not come makes GetAny return false. Free
 * helpers check a reference's type and read one property of one object.
 */
#include <common/multiPropertyGetter.h>

#include <common/formatterProxy.h>
#include <common/guardedCall.h>

#include <basalt/clock.h>
#include <basalt/runTimeFailure.h>
#include <drtypes/faults.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <iterator>
#include <unordered_set>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Orrery::MoRef;
namespace PC = Orrery::Core;

namespace {

const char* const RetrieveFailed = "Failed to retrieve remote object properties";

// Logs how long the scope took, also when an exception leaves it.
class TimingScope {
public:
   TimingScope(std::string name, Basalt::Service::Logger* logger)
      : _name(std::move(name)), _logger(logger), _start(Basalt::System::GetClock()->NowMicros())
   {}
   ~TimingScope()
   {
      // Microseconds are cut to whole milliseconds first: 1,234,567 microseconds log as 1.234
      // seconds.
      const int64_t elapsedMillis = (Basalt::System::GetClock()->NowMicros() - _start) / 1000;
      LogInternal(_logger, 7, "'%1' took %2 seconds", _name, static_cast<double>(elapsedMillis) / 1000.0);
   }
   TimingScope(const TimingScope&) = delete;
   TimingScope& operator=(const TimingScope&) = delete;

private:
   const std::string _name;
   Basalt::Service::Logger* const _logger;
   const int64_t _start;
};

Ref<Orrery::DataArray> OneObject(MoRef* obj)
{
   BASALT_ASSERT(obj != 0);
   // A one-element MoRef array, so single-object calls share the array path.
   Ref<Orrery::DataArray> objs(new Orrery::DataArray(MoRef::StaticType()));
   objs->Append(obj);
   return objs;
}

const Orrery::Type* TypeOfFirst(Orrery::DataArray* objs)
{
   BASALT_ASSERT(objs != 0);
   BASALT_ASSERT(!(objs->GetLength() == 0));
   auto* first = dynamic_cast<MoRef*>(objs->GetItem(0));
   BASALT_ASSERT(first != 0);
   // The first reference's managed type, looked up by name; used when no type is given.
   return Orrery::Type::Find(first->GetMoType());
}

} // namespace

std::string IdOf(const MoRef* obj)
{
   // Used in log messages so a null reference still prints.
   return obj != nullptr ? obj->GetId() : std::string("(null pointer)");
}

bool IsMoRefOfType(const MoRef* obj, const Orrery::Type& moType)
{
   const Orrery::Type* type = obj != nullptr ? Orrery::Type::Find(obj->GetMoType()) : nullptr;
   // False for a null reference or a type name that Type::Find does not resolve.
   return type != nullptr && type->IsA(moType);
}

void CheckMoRefType(const MoRef* obj, const Orrery::Type& moType)
{
   if (!IsMoRefOfType(obj, moType)) {
      throw Basalt::TypeMismatchException("Type mismatch in TypedMoRef::CheckType: '" +
                                          (obj != nullptr ? obj->ToString() : std::string("(null pointer)")) +
                                          "' is not a " + moType.GetName());
   }
}

MultiPropertyGetter::MultiPropertyGetter(MoRef* obj, const std::string& propName, GenericConnection* conn,
                                         Logger* logger)
   : _logger(logger)
{
   BASALT_ASSERT(!propName.empty());
   Ref<Orrery::DataArray> objs = OneObject(obj);
   Init(objs.Get(), {propName}, nullptr, conn);
}

MultiPropertyGetter::MultiPropertyGetter(MoRef* obj, const std::vector<std::string>& propNames,
                                         GenericConnection* conn, Logger* logger)
   : _logger(logger)
{
   Ref<Orrery::DataArray> objs = OneObject(obj);
   Init(objs.Get(), propNames, nullptr, conn);
}

MultiPropertyGetter::MultiPropertyGetter(Orrery::DataArray* objs, const std::string& propName, GenericConnection* conn,
                                         Logger* logger, const Orrery::Type* moType)
   : _logger(logger)
{
   BASALT_ASSERT(!propName.empty());
   Init(objs, {propName}, moType, conn);
}

MultiPropertyGetter::MultiPropertyGetter(Orrery::DataArray* objs, const std::vector<std::string>& propNames,
                                         GenericConnection* conn, Logger* logger, const Orrery::Type* moType)
   : _logger(logger)
{
   Init(objs, propNames, moType, conn);
}

std::string MultiPropertyGetter::MakePropKey(const MoRef* obj, const std::string& propName)
{
   // Example: object id obj-7 and property name give the key obj-7:name; ParsePcResults stores and
   // GetAny looks up values by it.
   return obj->GetId() + ":" + propName;
}

void MultiPropertyGetter::Init(Orrery::DataArray* objectRefs, const std::vector<std::string>& propNames,
                               const Orrery::Type* moType, GenericConnection* conn)
{
   BASALT_ASSERT(objectRefs != 0);
   BASALT_ASSERT(!(objectRefs->GetLength() == 0));
   BASALT_ASSERT(!propNames.empty());
   BASALT_ASSERT(conn != 0);
   if (moType == nullptr) {
      // Without a given type, the first object's type sets it and AddObjects checks the others
      // against it.
      moType = TypeOfFirst(objectRefs);
   }
   BASALT_ASSERT(moType != 0);
   // The timing covers adding the objects, the request and the parsing.
   TimingScope timing(Basalt::Service::MessageFormatter::ASPrint("Retrieved %1 properties of %2 objects of type '%3'",
                                                        propNames.size(), objectRefs->GetLength(), moType->GetName()),
                      _logger.Get());
   AddObjects(objectRefs, *moType);
   for (const std::string& prop : propNames) {
      // A repeated name is logged, asserted and kept once.
      if (!_props.insert(prop).second) {
         LogInternal(_logger.Get(), 3, "Duplicate property '%1' in MultiPropertyGetter", prop);
         BASALT_ASSERT(!"Duplicate property in MultiPropertyGetter");
      }
   }
   Ref<Orrery::DataArray> contents = Retrieve(*moType, conn);
   // If every object vanished, Retrieve returns null and nothing is parsed; GetAny then throws a
   // not-found fault for each of them.
   if (!_objects.empty()) {
      ParsePcResults(contents.Get());
   }
}

void MultiPropertyGetter::AddObjects(Orrery::DataArray* objectRefs, const Orrery::Type& moType)
{
   for (size_t i = 0; i < objectRefs->GetLength(); ++i) {
      auto* obj = dynamic_cast<MoRef*>(objectRefs->GetItem(i));
      // A wrong type is logged and asserted, but the object is still added.
      if (!IsMoRefOfType(obj, moType)) {
         LogInternal(_logger.Get(), 3, "Unexpected type of MoRef '%1' in MultiPropertyGetter (expected '%2')", IdOf(obj),
                     moType.GetName());
         BASALT_ASSERT(!"Unexpected type of MoRef in MultiPropertyGetter");
      }
      // Duplicates are logged and kept once.
      if (!_objects.emplace(obj).second) {
         LogInternal(_logger.Get(), 4, "Skipping duplicate MoRef '%1' in MultiPropertyGetter", IdOf(obj));
      }
   }
}

Ref<Orrery::DataArray> MultiPropertyGetter::Retrieve(const Orrery::Type& moType, GenericConnection* conn)
{
   const std::vector<std::string> paths(_props.begin(), _props.end());
   // Each round asks for every remaining object. Example: three objects, one deleted meanwhile:
   // the first call faults naming it, it moves to _missingObjects, and the second call asks for
   // two. Every retry removes one object, so the loop ends.
   while (!_objects.empty()) {
      std::vector<Ref<PC::PropertyCollector::ObjectSpec>> objectSpecs;
      for (const Ref<MoRef>& obj : _objects) {
         objectSpecs.emplace_back(new PC::PropertyCollector::ObjectSpec(obj.Get(), false));
      }
      Ref<PC::PropertyCollector::FilterSpec> spec(new PC::PropertyCollector::FilterSpec(
         {Ref<PC::PropertyCollector::PropertySpec>(new PC::PropertyCollector::PropertySpec(moType.GetName(), paths))},
         objectSpecs));
      try {
         return conn->GetPropertyCollector()->RetrieveContents(spec.Get());
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
         // Only an object of this request may be dropped: any other is the server's error, and
         // retrying the same call would get the same answer for ever.
         auto asked = _objects.find(Ref<MoRef>(e.GetFault()->GetObj()));
         if (e.GetFault()->GetObj() == nullptr || asked == _objects.end()) {
            LogException(_logger.Get(), RetrieveFailed);
            throw;
         }
         LogInternal(_logger.Get(), 6, "Object '%1' vanished before its properties could be read", IdOf(asked->Get()));
         _missingObjects.insert(*asked);
         _objects.erase(asked);
      } catch (...) {
         LogException(_logger.Get(), RetrieveFailed);
         throw;
      }
   }
   return nullptr;
}

void MultiPropertyGetter::ParsePcResults(Orrery::DataArray* contents)
{
   // An empty reply when objects were asked for is turned into an internal-error fault.
   if (contents == nullptr || contents->GetLength() == 0) {
      LogInternal(_logger.Get(), 3, RetrieveFailed);
      Orrery::ThrowFault<Fault::InternalError>(RetrieveFailed);
   }
   // What has been seen is marked, not copied: replies run to tens of thousands of objects.
   std::unordered_set<const MoRef*> received;
   received.reserve(_objects.size());
   _values.reserve(_objects.size() * _props.size());
   const std::vector<PC::PropertyCollector::ObjectContent*> items =
      PC::ItemsOf<PC::PropertyCollector::ObjectContent>(contents);
   // Walked from the end, so when the reply repeats an object the last entry is the one kept;
   // received rejects the earlier ones.
   for (auto item = items.rbegin(); item != items.rend(); ++item) {
      MoRef* obj = (*item)->GetObj();
      auto found = obj != nullptr ? _objects.find(Ref<MoRef>(obj)) : _objects.end();
      // Skips objects not asked for, entries whose object does not equal the one found, and
      // repeats.
      if (found == _objects.end() || !MoRef::AreEqual(found->Get(), obj) || !received.insert(found->Get()).second) {
         LogInternal(_logger.Get(), 4, "Received properties for unexpected object '%1'", IdOf(obj));
         continue;
      }
      Orrery::DataArray* missing = (*item)->GetMissingSet();
      if (missing != nullptr && missing->GetLength() != 0) {
         LogInternal(_logger.Get(), 4, "Failed to retrieve properties of '%1': %2", IdOf(obj), OrreryFormatterProxy(missing));
      }
      // Marks each asked property once per object; within one entry the first value of a repeated
      // property wins.
      std::vector<bool> taken(_props.size(), false);
      for (auto* prop : PC::ItemsOf<PC::PropertyCollector::DynamicProperty>((*item)->GetPropSet())) {
         const std::string name = prop->GetName();
         auto asked = _props.find(name);
         // For a name not asked, index equals the property count; the first test below stops
         // before taken is read.
         const size_t index = static_cast<size_t>(std::distance(_props.begin(), asked));
         // A reply is not trusted to keep the collector's contract: a property without a value
         // is one that did not come.
         if (asked == _props.end() || taken[index] || prop->GetVal() == nullptr) {
            LogInternal(_logger.Get(), 4, "Received unexpected property '%1' for object '%2'", name, IdOf(obj));
            continue;
         }
         taken[index] = true;
         _values.emplace(MakePropKey(obj, name), prop->GetVal());
      }
   }
   // Missing objects are only logged; GetAny then returns false for their properties.
   for (const Ref<MoRef>& obj : _objects) {
      if (received.count(obj.Get()) == 0) {
         LogInternal(_logger.Get(), 4, "Didn't receive properties of object '%1'", IdOf(obj.Get()));
      }
   }
}

bool MultiPropertyGetter::GetAny(MoRef* obj, const std::string& propName, Ref<Orrery::Any>& out) const
{
   BASALT_ASSERT(obj != 0);
   BASALT_ASSERT(!propName.empty());
   // Reset first, so a false answer or a throw leaves out null.
   out = nullptr;
   if (_objects.count(Ref<MoRef>(obj)) == 0) {
      // Objects dropped in Retrieve throw a ManagedObjectNotFound fault naming them; objects never
      // asked for throw NotFoundException.
      auto missing = _missingObjects.find(Ref<MoRef>(obj));
      if (missing != _missingObjects.end()) {
         LogInternal(_logger.Get(), 4, "Object '%1' could not be found in MultiPropertyGetter::Get", IdOf(obj));
         Ref<Orrery::Fault::ManagedObjectNotFound> fault(new Orrery::Fault::ManagedObjectNotFound);
         fault->SetObj(missing->Get());
         fault->SetFaultMessage("The object '" + obj->GetId() + "' could not be found");
         fault->Throw();
      }
      LogInternal(_logger.Get(), 3, "Unknown object '%1' in MultiPropertyGetter::Get", IdOf(obj));
      throw Basalt::NotFoundException("Object not found");
   }
   if (_props.count(propName) == 0) {
      LogInternal(_logger.Get(), 3, "Unknown property '%1' in MultiPropertyGetter::Get", propName);
      throw Basalt::NotFoundException("Property not found: " + propName);
   }
   auto found = _values.find(MakePropKey(obj, propName));
   if (found == _values.end()) {
      // Asked for but not in the reply, or sent without a value.
      return false;
   }
   out = found->second;
   return true;
}

void MultiPropertyGetter::GetString(MoRef* obj, const std::string& propName, std::string& out) const
{
   // Cleared first so a throw from GetRequired leaves it empty.
   out.clear();
   Ref<Orrery::Boxed<std::string>> value;
   GetRequired(obj, propName, value);
   out = value->GetValue();
}

void MultiPropertyGetter::ThrowNotRetrieved(MoRef* obj, const std::string& propName) const
{
   const std::string text = Basalt::Service::MessageFormatter::ASPrint("Failed to retrieve property: %1:%2.%3", obj->GetMoType(),
                                                              obj->GetId(), propName);
   LogInternal(_logger.Get(), 3, "%1", text);
   Orrery::ThrowFault<Fault::InternalError>(text);
}

void MultiPropertyGetter::ThrowWrongClass(MoRef* obj, const std::string& propName, const Orrery::Any* value) const
{
   throw Basalt::TypeMismatchException("Property " + MakePropKey(obj, propName) + " is a " +
                                       value->GetType().GetName());
}

Ref<Orrery::Any> ReadProperty(GenericConnection* conn, MoRef* obj, const Orrery::Type& moType,
                              const std::string& propName, Basalt::Service::Logger* logger)
{
   // The type is checked before any request and passed on, so the getter does not derive it from
   // the object.
   CheckMoRefType(obj, moType);
   Ref<Orrery::DataArray> objs = OneObject(obj);
   const MultiPropertyGetter getter(objs.Get(), propName, conn, logger, &moType);
   Ref<Orrery::Any> value;
   // A property that did not come leaves value null, which is returned; a dropped object throws
   // instead.
   getter.GetAny(obj, propName, value);
   return value;
}

} // namespace Dr
