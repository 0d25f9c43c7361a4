#pragma once
// Reads properties of many objects of one managed type in one property-collector call, and keeps
// every value under "<object id>:<property path>" for the caller to pick.

#include <common/genericConnection.h>

#include <basalt/exception.h>
#include <basalt/logger.h>
#include <orrery/dataArray.h>
#include <orrery/moRef.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Dr {

// Filled completely by its constructor, read-only afterwards. Objects that vanish between the
// caller's listing and the call are dropped and the call repeats without them; asking for them
// afterwards raises Orrery::Fault::ManagedObjectNotFound. A not-found fault that names no object
// of the request is the server's error and leaves the constructor like any other.
class MultiPropertyGetter {
public:
   using Logger = Basalt::Service::Logger;

   MultiPropertyGetter(Orrery::MoRef* obj, const std::string& propName, GenericConnection* conn, Logger* logger);
   MultiPropertyGetter(Orrery::MoRef* obj, const std::vector<std::string>& propNames, GenericConnection* conn,
                       Logger* logger);
   // A null moType: the type of the first object. Every object must be of that type.
   MultiPropertyGetter(Orrery::DataArray* objs, const std::string& propName, GenericConnection* conn, Logger* logger,
                       const Orrery::Type* moType = nullptr);
   MultiPropertyGetter(Orrery::DataArray* objs, const std::vector<std::string>& propNames, GenericConnection* conn,
                       Logger* logger, const Orrery::Type* moType = nullptr);

   // "vm-12:summary.name".
   static std::string MakePropKey(const Orrery::MoRef* obj, const std::string& propName);

   // True and the value when it came back; false when it was asked for and none came.
   bool GetAny(Orrery::MoRef* obj, const std::string& propName, Basalt::Ref<Orrery::Any>& out) const;
   // As GetAny, the value cast to T (Basalt::TypeMismatchException when it is of another class).
   template <typename T>
   bool Get(Orrery::MoRef* obj, const std::string& propName, Basalt::Ref<T>& out) const
   {
      out = nullptr;
      Basalt::Ref<Orrery::Any> value;
      if (!GetAny(obj, propName, value)) {
         return false;
      }
      out = CastValue<T>(obj, propName, value.Get());
      return true;
   }
   // As Get, but a value that did not come is Dr::Fault::InternalError.
   template <typename T>
   void GetRequired(Orrery::MoRef* obj, const std::string& propName, Basalt::Ref<T>& out) const
   {
      if (!Get(obj, propName, out)) {
         ThrowNotRetrieved(obj, propName);
      }
   }
   void GetString(Orrery::MoRef* obj, const std::string& propName, std::string& out) const;

   const std::set<Basalt::Ref<Orrery::MoRef>, Orrery::MoRef::Less>& GetMissingObjects() const
   {
      return _missingObjects;
   }

private:
   using MoRefSet = std::set<Basalt::Ref<Orrery::MoRef>, Orrery::MoRef::Less>;

   void Init(Orrery::DataArray* objectRefs, const std::vector<std::string>& propNames, const Orrery::Type* moType,
             GenericConnection* conn);
   // The objects as given, with duplicates skipped; an object of another type is a contract failure.
   void AddObjects(Orrery::DataArray* objectRefs, const Orrery::Type& moType);
   Basalt::Ref<Orrery::DataArray> Retrieve(const Orrery::Type& moType, GenericConnection* conn);
   void ParsePcResults(Orrery::DataArray* contents);
   [[noreturn]] void ThrowNotRetrieved(Orrery::MoRef* obj, const std::string& propName) const;
   [[noreturn]] void ThrowWrongClass(Orrery::MoRef* obj, const std::string& propName, const Orrery::Any* value) const;

   template <typename T>
   Basalt::Ref<T> CastValue(Orrery::MoRef* obj, const std::string& propName, Orrery::Any* value) const
   {
      auto* typed = dynamic_cast<T*>(value);
      if (typed == nullptr) {
         ThrowWrongClass(obj, propName, value);
      }
      return Basalt::Ref<T>(typed);
   }

   MoRefSet _objects;
   MoRefSet _missingObjects;
   std::set<std::string> _props;
   Basalt::Ref<Logger> _logger;
   std::unordered_map<std::string, Basalt::Ref<Orrery::Any>> _values;
};

// The identifier that log lines print an object by; "(null pointer)" for none.
std::string IdOf(const Orrery::MoRef* obj);

// The current value of one property of one object (null when it is unset), in one collector call.
// The object must be of type moType: otherwise Basalt::TypeMismatchException. A vanished object
// gives Orrery::Fault::ManagedObjectNotFound.
Basalt::Ref<Orrery::Any> ReadProperty(GenericConnection* conn, Orrery::MoRef* obj, const Orrery::Type& moType,
                                      const std::string& propName, Basalt::Service::Logger* logger);

// Basalt::TypeMismatchException ("Type mismatch in TypedMoRef::CheckType ...") unless the
// reference names an object of moType or of a type derived from it.
void CheckMoRefType(const Orrery::MoRef* obj, const Orrery::Type& moType);
// The same test as a truth value; an unregistered type name is of no type.
bool IsMoRefOfType(const Orrery::MoRef* obj, const Orrery::Type& moType);

} // namespace Dr
