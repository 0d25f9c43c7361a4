#pragma once
// The property collector as its clients see it: the specs that select objects and properties, the
// contents and update sets that come back, and stubs for the collector and its filters.
//
// Wire names: the managed types "PropertyCollector" and "PropertyFilter"; the data types
// "SelectionSpec", "TraversalSpec", "PropertySpec", "ObjectSpec", "PropertyFilterSpec",
// "DynamicProperty", "MissingProperty", "ObjectContent", "PropertyChange", "ObjectUpdate",
// "MissingObject", "PropertyFilterUpdate", "UpdateSet"; the enumerations "ObjectUpdateKind" and
// "PropertyChangeOp".

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/methodFault.h>
#include <orrery/moRef.h>
#include <orrery/stubAdapter.h>

#include <string>
#include <vector>

namespace Orrery::Core {

// The items of array (which may be null) that are T, in order.
template <typename T>
std::vector<T*> ItemsOf(const DataArray* array)
{
   std::vector<T*> items;
   for (size_t i = 0; array != nullptr && i < array->GetLength(); ++i) {
      if (auto* item = dynamic_cast<T*>(array->GetItem(i))) {
         items.push_back(item);
      }
   }
   return items;
}

class PropertyCollector : public Stub {
public:
   class SelectionSpec;
   class TraversalSpec;
   class PropertySpec;
   class ObjectSpec;
   class FilterSpec;
   class DynamicProperty;
   class MissingProperty;
   class ObjectContent;
   class Change;
   class ObjectUpdate;
   class MissingObject;
   class FilterUpdate;
   class UpdateSet;
   class Filter;

   PropertyCollector(StubAdapter* adapter, MoRef* ref) : Stub(adapter, ref) {}

   static const Type& StaticType();
   static const MethodInfo& RetrieveContentsMethod();     // (specSet) -> ObjectContent[]
   static const MethodInfo& CreateFilterMethod();         // (spec, partialUpdates) -> filter reference
   static const MethodInfo& WaitForUpdatesMethod();       // (version) -> UpdateSet
   static const MethodInfo& CancelWaitForUpdatesMethod(); // ()

   // ObjectContent of every object that a spec selects and one of its property specs takes; never
   // null. specSet holds FilterSpec items.
   Basalt::Ref<DataArray> RetrieveContents(DataArray* specSet);
   Basalt::Ref<DataArray> RetrieveContents(FilterSpec* spec);
   // The new filter of the caller's session; make a Filter stub on it to destroy it.
   Basalt::Ref<MoRef> CreateFilter(FilterSpec* spec, bool partialUpdates);
   // Blocks until the session's filters have changes past version ("" for their whole state).
   Basalt::Ref<UpdateSet> WaitForUpdates(const std::string& version);
   // Ends the session's waiting poll with RequestCanceled; without one, its next poll.
   void CancelWaitForUpdates();
};

// A reference, by name, to a TraversalSpec of the same filter spec.
class PropertyCollector::SelectionSpec : public DataObject {
public:
   SelectionSpec() : DataObject(StaticType()) {}
   explicit SelectionSpec(std::string name);
   static const Type& StaticType();

   std::string GetName() const { return GetValue<std::string>(NameField); }
   void SetName(std::string name) { SetValue(NameField, std::move(name)); }

protected:
   explicit SelectionSpec(const Type& type) : DataObject(type) {}
   enum { NameField };
};

// From an object of managed type `type`, follows the references held in property `path` (one
// MoRef or an array of them), selects what it reaches unless skip, and applies selectSet there.
class PropertyCollector::TraversalSpec : public SelectionSpec {
public:
   TraversalSpec() : SelectionSpec(StaticType()) {}
   TraversalSpec(std::string name, std::string type, std::string path, bool skip,
                 const std::vector<Basalt::Ref<SelectionSpec>>& selectSet = {});
   static const Type& StaticType();

   std::string GetTypeName() const { return GetValue<std::string>(TypeField); }
   void SetTypeName(std::string type) { SetValue(TypeField, std::move(type)); }
   std::string GetPath() const { return GetValue<std::string>(PathField); }
   void SetPath(std::string path) { SetValue(PathField, std::move(path)); }
   bool GetSkip() const { return GetValue<bool>(SkipField); }
   void SetSkip(bool skip) { SetValue(SkipField, skip); }
   DataArray* GetSelectSet() const { return static_cast<DataArray*>(GetField(SelectSetField)); }
   void SetSelectSet(DataArray* selectSet) { SetField(SelectSetField, selectSet); }

private:
   enum { TypeField = NameField + 1, PathField, SkipField, SelectSetField };
};

// The properties to report of selected objects of managed type `type` (or derived from it): every
// property the type declares when all, else the paths ("name", "config.files.vmPathName").
class PropertyCollector::PropertySpec : public DataObject {
public:
   PropertySpec() : DataObject(StaticType()) {}
   PropertySpec(std::string type, const std::vector<std::string>& paths, bool all = false);
   static const Type& StaticType();

   std::string GetTypeName() const { return GetValue<std::string>(TypeField); }
   void SetTypeName(std::string type) { SetValue(TypeField, std::move(type)); }
   bool GetAll() const { return GetValue<bool>(AllField); }
   void SetAll(bool all) { SetValue(AllField, all); }
   std::vector<std::string> GetPathSet() const;
   void SetPathSet(const std::vector<std::string>& paths);

private:
   enum { TypeField, AllField, PathSetField };
};

// A starting object: selected unless skip; selectSet is applied to it.
class PropertyCollector::ObjectSpec : public DataObject {
public:
   ObjectSpec() : DataObject(StaticType()) {}
   explicit ObjectSpec(MoRef* obj, bool skip = false, const std::vector<Basalt::Ref<SelectionSpec>>& selectSet = {});
   static const Type& StaticType();

   MoRef* GetObj() const { return static_cast<MoRef*>(GetField(ObjField)); }
   void SetObj(MoRef* obj) { SetField(ObjField, obj); }
   bool GetSkip() const { return GetValue<bool>(SkipField); }
   void SetSkip(bool skip) { SetValue(SkipField, skip); }
   DataArray* GetSelectSet() const { return static_cast<DataArray*>(GetField(SelectSetField)); }
   void SetSelectSet(DataArray* selectSet) { SetField(SelectSetField, selectSet); }

private:
   enum { ObjField, SkipField, SelectSetField };
};

class PropertyCollector::FilterSpec : public DataObject {
public:
   FilterSpec() : DataObject(StaticType()) {}
   FilterSpec(const std::vector<Basalt::Ref<PropertySpec>>& propSet, const std::vector<Basalt::Ref<ObjectSpec>>& objectSet);
   static const Type& StaticType();

   DataArray* GetPropSet() const { return static_cast<DataArray*>(GetField(PropSetField)); }
   void SetPropSet(DataArray* propSet) { SetField(PropSetField, propSet); }
   DataArray* GetObjectSet() const { return static_cast<DataArray*>(GetField(ObjectSetField)); }
   void SetObjectSet(DataArray* objectSet) { SetField(ObjectSetField, objectSet); }

private:
   enum { PropSetField, ObjectSetField };
};

class PropertyCollector::DynamicProperty : public DataObject {
public:
   DynamicProperty() : DataObject(StaticType()) {}
   DynamicProperty(std::string name, Any* val);
   static const Type& StaticType();

   std::string GetName() const { return GetValue<std::string>(NameField); }
   void SetName(std::string name) { SetValue(NameField, std::move(name)); }
   Any* GetVal() const { return GetField(ValField); }
   void SetVal(Any* val) { SetField(ValField, val); }

private:
   enum { NameField, ValField };
};

// A property that could not be read, and why.
class PropertyCollector::MissingProperty : public DataObject {
public:
   MissingProperty() : DataObject(StaticType()) {}
   MissingProperty(std::string path, MethodFault* fault);
   static const Type& StaticType();

   std::string GetPath() const { return GetValue<std::string>(PathField); }
   void SetPath(std::string path) { SetValue(PathField, std::move(path)); }
   MethodFault* GetFault() const { return static_cast<MethodFault*>(GetField(FaultField)); }
   void SetFault(MethodFault* fault) { SetField(FaultField, fault); }

private:
   enum { PathField, FaultField };
};

// One object's properties: those with a value in propSet (unset ones are left out), those whose read
// failed in missingSet.
class PropertyCollector::ObjectContent : public DataObject {
public:
   ObjectContent() : DataObject(StaticType()) {}
   explicit ObjectContent(MoRef* obj);
   static const Type& StaticType();

   MoRef* GetObj() const { return static_cast<MoRef*>(GetField(ObjField)); }
   void SetObj(MoRef* obj) { SetField(ObjField, obj); }
   DataArray* GetPropSet() const { return static_cast<DataArray*>(GetField(PropSetField)); }
   void SetPropSet(DataArray* propSet) { SetField(PropSetField, propSet); }
   DataArray* GetMissingSet() const { return static_cast<DataArray*>(GetField(MissingSetField)); }
   void SetMissingSet(DataArray* missingSet) { SetField(MissingSetField, missingSet); }

   // The entry of propSet named name, or null.
   DynamicProperty* FindProperty(const std::string& name) const;

private:
   enum { ObjField, PropSetField, MissingSetField };
};

// A change of one property. assign carries the new value (null: the property is now unset).
class PropertyCollector::Change : public DataObject {
public:
   enum Op { add = 0, remove = 1, assign = 2, indirectRemove = 3 };
   static const Type& OpType();

   Change() : DataObject(StaticType()) {}
   Change(std::string name, Op op, Any* val);
   static const Type& StaticType();

   std::string GetName() const { return GetValue<std::string>(NameField); }
   void SetName(std::string name) { SetValue(NameField, std::move(name)); }
   Op GetOp() const;
   void SetOp(Op op);
   Any* GetVal() const { return GetField(ValField); }
   void SetVal(Any* val) { SetField(ValField, val); }

private:
   enum { NameField, OpField, ValField };
};

// enter: the object came into the filter's reach, with every property that has a value; modify: the
// properties that changed; leave: the object went out of reach or is gone.
class PropertyCollector::ObjectUpdate : public DataObject {
public:
   enum Kind { modify = 0, enter = 1, leave = 2 };
   static const Type& KindType();

   ObjectUpdate() : DataObject(StaticType()) {}
   ObjectUpdate(Kind kind, MoRef* obj);
   static const Type& StaticType();

   Kind GetKind() const;
   void SetKind(Kind kind);
   MoRef* GetObj() const { return static_cast<MoRef*>(GetField(ObjField)); }
   void SetObj(MoRef* obj) { SetField(ObjField, obj); }
   DataArray* GetChangeSet() const { return static_cast<DataArray*>(GetField(ChangeSetField)); }
   void SetChangeSet(DataArray* changeSet) { SetField(ChangeSetField, changeSet); }
   DataArray* GetMissingSet() const { return static_cast<DataArray*>(GetField(MissingSetField)); }
   void SetMissingSet(DataArray* missingSet) { SetField(MissingSetField, missingSet); }

private:
   enum { KindField, ObjField, ChangeSetField, MissingSetField };
};

// A starting object of the filter that does not exist (any more).
class PropertyCollector::MissingObject : public DataObject {
public:
   MissingObject() : DataObject(StaticType()) {}
   MissingObject(MoRef* obj, MethodFault* fault);
   static const Type& StaticType();

   MoRef* GetObj() const { return static_cast<MoRef*>(GetField(ObjField)); }
   void SetObj(MoRef* obj) { SetField(ObjField, obj); }
   MethodFault* GetFault() const { return static_cast<MethodFault*>(GetField(FaultField)); }
   void SetFault(MethodFault* fault) { SetField(FaultField, fault); }

private:
   enum { ObjField, FaultField };
};

class PropertyCollector::FilterUpdate : public DataObject {
public:
   FilterUpdate() : DataObject(StaticType()) {}
   explicit FilterUpdate(MoRef* filter);
   static const Type& StaticType();

   MoRef* GetFilter() const { return static_cast<MoRef*>(GetField(FilterField)); }
   void SetFilter(MoRef* filter) { SetField(FilterField, filter); }
   DataArray* GetObjectSet() const { return static_cast<DataArray*>(GetField(ObjectSetField)); }
   void SetObjectSet(DataArray* objectSet) { SetField(ObjectSetField, objectSet); }
   DataArray* GetMissingSet() const { return static_cast<DataArray*>(GetField(MissingSetField)); }
   void SetMissingSet(DataArray* missingSet) { SetField(MissingSetField, missingSet); }

private:
   enum { FilterField, ObjectSetField, MissingSetField };
};

class PropertyCollector::UpdateSet : public DataObject {
public:
   UpdateSet() : DataObject(StaticType()) {}
   static const Type& StaticType();

   // Pass it to the next WaitForUpdates.
   std::string GetVersion() const { return GetValue<std::string>(VersionField); }
   void SetVersion(std::string version) { SetValue(VersionField, std::move(version)); }
   DataArray* GetFilterSet() const { return static_cast<DataArray*>(GetField(FilterSetField)); }
   void SetFilterSet(DataArray* filterSet) { SetField(FilterSetField, filterSet); }

private:
   enum { VersionField, FilterSetField };
};

// A filter made by CreateFilter.
class PropertyCollector::Filter : public Stub {
public:
   Filter(StubAdapter* adapter, MoRef* ref) : Stub(adapter, ref) {}

   static const Type& StaticType();
   static const MethodInfo& DestroyMethod(); // "DestroyPropertyFilter" ()

   void Destroy();
};

// The names the stubs go by elsewhere in the code base.
using PropertyCollectorStub = PropertyCollector;
using PropertyFilterStub = PropertyCollector::Filter;

} // namespace Orrery::Core
