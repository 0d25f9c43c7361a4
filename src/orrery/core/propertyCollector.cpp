/*
 * Defines the property collector's wire types: the specs a client sends to select objects and
 * properties, the contents a one-shot retrieval returns, the updates sent for a filter, and the
 * collector and filter managed types with their methods. Each type and method is defined once, on
 * first use, through a function-local static. The client stubs pass their arguments through _Call
 * and cast the answer back. A static initializer at the end defines the types and methods when the
 * library loads, so lookups by name find them.
 */
#include <orrery/core/propertyCollector.h>

namespace Orrery::Core {

using Basalt::Ref;
using PC = PropertyCollector;

namespace {

const Type& Text()
{
   return Boxed<std::string>::StaticType();
}

const Type& Flag()
{
   return Boxed<bool>::StaticType();
}

const Type& AnyValue()
{
   // A field of this type can hold a value of any type, as the val fields of DynamicProperty and
   // Change do.
   return Type::Primitive(TypeKind::Any);
}

// Registers a data type whose factory makes an empty T, so objects of the type can be built from
// its definition alone.
template <typename T>
const Type& DefineData(const char* name, const Type* base, std::vector<FieldInfo> fields)
{
   return Type::DefineData(name, base, std::move(fields), [] { return Ref<DataObject>(new T); });
}

template <typename T>
Ref<DataArray> ToArray(const std::vector<Ref<T>>& items)
{
   Ref<DataArray> array(new DataArray(T::StaticType()));
   for (const Ref<T>& item : items) {
      array->Append(item.Get());
   }
   return array;
}

template <typename T>
T Enumerator(const Any* value)
{
   // A field that is unset, or that does not hold an enumeration, reads as enumerator 0.
   auto* enumValue = dynamic_cast<const EnumValue*>(value);
   return static_cast<T>(enumValue != nullptr ? enumValue->GetValue() : 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Specs

const Type& PC::SelectionSpec::StaticType()
{
   // A function-local static is initialised once, even when several threads call this at the same
   // time.
   static const Type& type =
      DefineData<SelectionSpec>("SelectionSpec", &DataObject::StaticType(), {{"name", &Text(), true}});
   return type;
}

PC::SelectionSpec::SelectionSpec(std::string name) : SelectionSpec()
{
   SetName(std::move(name));
}

const Type& PC::TraversalSpec::StaticType()
{
   // SelectionSpec is the base, so a selectSet typed as an array of SelectionSpec can hold
   // traversal specs too. This also ensures SelectionSpec is defined first.
   static const Type& type = DefineData<TraversalSpec>(
      "TraversalSpec", &SelectionSpec::StaticType(),
      {{"type", &Text(), false},
       {"path", &Text(), false},
       {"skip", &Flag(), true},
       {"selectSet", &Type::ArrayOf(SelectionSpec::StaticType()), true}});
   return type;
}

PC::TraversalSpec::TraversalSpec(std::string name, std::string type, std::string path, bool skip,
                                 const std::vector<Ref<SelectionSpec>>& selectSet)
   : TraversalSpec()
{
   SetName(std::move(name));
   SetTypeName(std::move(type));
   SetPath(std::move(path));
   SetSkip(skip);
   // An empty selectSet still stores an empty typed array rather than leaving the field unset.
   SetSelectSet(ToArray(selectSet).Get());
}

const Type& PC::PropertySpec::StaticType()
{
   static const Type& type = DefineData<PropertySpec>(
      "PropertySpec", &DataObject::StaticType(),
      {{"type", &Text(), false}, {"all", &Flag(), true}, {"pathSet", &Type::ArrayOf(Text()), true}});
   return type;
}

PC::PropertySpec::PropertySpec(std::string type, const std::vector<std::string>& paths, bool all) : PropertySpec()
{
   SetTypeName(std::move(type));
   SetAll(all);
   SetPathSet(paths);
}

std::vector<std::string> PC::PropertySpec::GetPathSet() const
{
   std::vector<std::string> paths;
   // The stored array is read as boxed strings and unboxed one by one into a new vector.
   for (auto* path : ItemsOf<Boxed<std::string>>(static_cast<DataArray*>(GetField(PathSetField)))) {
      paths.push_back(path->GetValue());
   }
   return paths;
}

void PC::PropertySpec::SetPathSet(const std::vector<std::string>& paths)
{
   // Each path is boxed into a string-typed array, which is the shape GetPathSet reads back.
   Ref<DataArray> array(new DataArray(Text()));
   for (const std::string& path : paths) {
      array->Append(Box(path).Get());
   }
   SetField(PathSetField, array.Get());
}

const Type& PC::ObjectSpec::StaticType()
{
   static const Type& type = DefineData<ObjectSpec>(
      "ObjectSpec", &DataObject::StaticType(),
      {{"obj", &MoRef::StaticType(), false},
       {"skip", &Flag(), true},
       {"selectSet", &Type::ArrayOf(SelectionSpec::StaticType()), true}});
   return type;
}

PC::ObjectSpec::ObjectSpec(MoRef* obj, bool skip, const std::vector<Ref<SelectionSpec>>& selectSet) : ObjectSpec()
{
   SetObj(obj);
   SetSkip(skip);
   SetSelectSet(ToArray(selectSet).Get());
}

const Type& PC::FilterSpec::StaticType()
{
   static const Type& type =
      DefineData<FilterSpec>("PropertyFilterSpec", &DataObject::StaticType(),
                             {{"propSet", &Type::ArrayOf(PropertySpec::StaticType()), false},
                              {"objectSet", &Type::ArrayOf(ObjectSpec::StaticType()), false}});
   return type;
}

PC::FilterSpec::FilterSpec(const std::vector<Ref<PropertySpec>>& propSet, const std::vector<Ref<ObjectSpec>>& objectSet)
   : FilterSpec()
{
   SetPropSet(ToArray(propSet).Get());
   SetObjectSet(ToArray(objectSet).Get());
}

// ---------------------------------------------------------------------------------------------
// Contents

const Type& PC::DynamicProperty::StaticType()
{
   static const Type& type = DefineData<DynamicProperty>(
      "DynamicProperty", &DataObject::StaticType(), {{"name", &Text(), false}, {"val", &AnyValue(), false}});
   return type;
}

PC::DynamicProperty::DynamicProperty(std::string name, Any* val) : DynamicProperty()
{
   SetName(std::move(name));
   SetVal(val);
}

const Type& PC::MissingProperty::StaticType()
{
   static const Type& type =
      DefineData<MissingProperty>("MissingProperty", &DataObject::StaticType(),
                                  {{"path", &Text(), false}, {"fault", &MethodFault::StaticType(), false}});
   return type;
}

PC::MissingProperty::MissingProperty(std::string path, MethodFault* fault) : MissingProperty()
{
   SetPath(std::move(path));
   SetFault(fault);
}

const Type& PC::ObjectContent::StaticType()
{
   static const Type& type =
      DefineData<ObjectContent>("ObjectContent", &DataObject::StaticType(),
                                {{"obj", &MoRef::StaticType(), false},
                                 {"propSet", &Type::ArrayOf(DynamicProperty::StaticType()), true},
                                 {"missingSet", &Type::ArrayOf(MissingProperty::StaticType()), true}});
   return type;
}

PC::ObjectContent::ObjectContent(MoRef* obj) : ObjectContent()
{
   SetObj(obj);
}

PC::DynamicProperty* PC::ObjectContent::FindProperty(const std::string& name) const
{
   // A linear scan that returns the first property with the name, or null when none has it.
   for (auto* property : ItemsOf<DynamicProperty>(GetPropSet())) {
      if (property->GetName() == name) {
         return property;
      }
   }
   return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Updates

const Type& PC::Change::OpType()
{
   // Names are indexed by the stored number, so EnumValue(OpType(), 2) is named assign.
   static const Type& type = Type::DefineEnum("PropertyChangeOp", {"add", "remove", "assign", "indirectRemove"});
   return type;
}

const Type& PC::Change::StaticType()
{
   static const Type& type = DefineData<Change>(
      "PropertyChange", &DataObject::StaticType(),
      {{"name", &Text(), false}, {"op", &OpType(), false}, {"val", &AnyValue(), true}});
   return type;
}

PC::Change::Change(std::string name, Op op, Any* val) : Change()
{
   SetName(std::move(name));
   SetOp(op);
   SetVal(val);
}

PC::Change::Op PC::Change::GetOp() const
{
   return Enumerator<Op>(GetField(OpField));
}

void PC::Change::SetOp(Op op)
{
   // The number is stored inside an EnumValue of OpType, so GetOp can read it back and its name
   // comes from OpType's list.
   SetField(OpField, Ref<Any>(new EnumValue(OpType(), op)).Get());
}

const Type& PC::ObjectUpdate::KindType()
{
   // modify is 0, so through Enumerator an update whose kind field is unset reads back as modify.
   static const Type& type = Type::DefineEnum("ObjectUpdateKind", {"modify", "enter", "leave"});
   return type;
}

const Type& PC::ObjectUpdate::StaticType()
{
   static const Type& type =
      DefineData<ObjectUpdate>("ObjectUpdate", &DataObject::StaticType(),
                               {{"kind", &KindType(), false},
                                {"obj", &MoRef::StaticType(), false},
                                {"changeSet", &Type::ArrayOf(Change::StaticType()), true},
                                {"missingSet", &Type::ArrayOf(MissingProperty::StaticType()), true}});
   return type;
}

PC::ObjectUpdate::ObjectUpdate(Kind kind, MoRef* obj) : ObjectUpdate()
{
   SetKind(kind);
   SetObj(obj);
}

PC::ObjectUpdate::Kind PC::ObjectUpdate::GetKind() const
{
   return Enumerator<Kind>(GetField(KindField));
}

void PC::ObjectUpdate::SetKind(Kind kind)
{
   SetField(KindField, Ref<Any>(new EnumValue(KindType(), kind)).Get());
}

const Type& PC::MissingObject::StaticType()
{
   static const Type& type =
      DefineData<MissingObject>("MissingObject", &DataObject::StaticType(),
                                {{"obj", &MoRef::StaticType(), false}, {"fault", &MethodFault::StaticType(), false}});
   return type;
}

PC::MissingObject::MissingObject(MoRef* obj, MethodFault* fault) : MissingObject()
{
   SetObj(obj);
   SetFault(fault);
}

const Type& PC::FilterUpdate::StaticType()
{
   static const Type& type =
      DefineData<FilterUpdate>("PropertyFilterUpdate", &DataObject::StaticType(),
                               {{"filter", &MoRef::StaticType(), false},
                                {"objectSet", &Type::ArrayOf(ObjectUpdate::StaticType()), true},
                                {"missingSet", &Type::ArrayOf(MissingObject::StaticType()), true}});
   return type;
}

PC::FilterUpdate::FilterUpdate(MoRef* filter) : FilterUpdate()
{
   SetFilter(filter);
}

const Type& PC::UpdateSet::StaticType()
{
   // The version is text here, as it is in the argument of WaitForUpdates.
   static const Type& type =
      DefineData<UpdateSet>("UpdateSet", &DataObject::StaticType(),
                            {{"version", &Text(), false}, {"filterSet", &Type::ArrayOf(FilterUpdate::StaticType()), true}});
   return type;
}

// ---------------------------------------------------------------------------------------------
// Managed types, methods and stubs

const Type& PC::StaticType()
{
   static const Type& type = Type::DefineManaged("PropertyCollector", nullptr);
   return type;
}

const MethodInfo& PC::RetrieveContentsMethod()
{
   static const MethodInfo& method =
      DefineMethod(StaticType(), "RetrieveContents", {{"specSet", &Type::ArrayOf(FilterSpec::StaticType()), false}},
                   &Type::ArrayOf(ObjectContent::StaticType()));
   return method;
}

const MethodInfo& PC::CreateFilterMethod()
{
   // CreateFilter answers a reference to the new filter rather than the filter itself.
   static const MethodInfo& method =
      DefineMethod(StaticType(), "CreateFilter",
                   {{"spec", &FilterSpec::StaticType(), false}, {"partialUpdates", &Flag(), false}},
                   &MoRef::StaticType());
   return method;
}

const MethodInfo& PC::WaitForUpdatesMethod()
{
   static const MethodInfo& method =
      DefineMethod(StaticType(), "WaitForUpdates", {{"version", &Text(), true}}, &UpdateSet::StaticType());
   return method;
}

const MethodInfo& PC::CancelWaitForUpdatesMethod()
{
   static const MethodInfo& method = DefineMethod(StaticType(), "CancelWaitForUpdates", {}, nullptr);
   return method;
}

Ref<DataArray> PC::RetrieveContents(DataArray* specSet)
{
   // A null answer, or one of another type, becomes an empty ObjectContent array, so callers need
   // not test for null.
   Ref<DataArray> contents(dynamic_cast<DataArray*>(_Call(RetrieveContentsMethod(), {specSet}).Get()));
   return contents ? contents : Ref<DataArray>(new DataArray(ObjectContent::StaticType()));
}

Ref<DataArray> PC::RetrieveContents(FilterSpec* spec)
{
   // The single spec is wrapped in a one-element array and sent through the list overload.
   return RetrieveContents(ToArray(std::vector<Ref<FilterSpec>>{spec}).Get());
}

Ref<MoRef> PC::CreateFilter(FilterSpec* spec, bool partialUpdates)
{
   // A missing or wrong-typed answer gives a null reference, which the caller must check.
   return Ref<MoRef>(dynamic_cast<MoRef*>(_Call(CreateFilterMethod(), {spec, Box(partialUpdates)}).Get()));
}

Ref<PC::UpdateSet> PC::WaitForUpdates(const std::string& version)
{
   // An answer that is not an UpdateSet gives a null reference.
   return Ref<UpdateSet>(dynamic_cast<UpdateSet*>(_Call(WaitForUpdatesMethod(), {Box(version)}).Get()));
}

void PC::CancelWaitForUpdates()
{
   _Call(CancelWaitForUpdatesMethod());
}

const Type& PC::Filter::StaticType()
{
   // The filter's properties mirror the two parameters of CreateFilter.
   static const Type& type = Type::DefineManaged("PropertyFilter", nullptr,
                                                 {{"spec", &FilterSpec::StaticType(), false},
                                                  {"partialUpdates", &Flag(), false}});
   return type;
}

const MethodInfo& PC::Filter::DestroyMethod()
{
   static const MethodInfo& method = DefineMethod(StaticType(), "DestroyPropertyFilter", {}, nullptr);
   return method;
}

void PC::Filter::Destroy()
{
   // DestroyPropertyFilter is defined on the filter type and called on the filter itself, not on
   // the collector.
   _Call(DestroyMethod());
}

// The wire finds types and methods by name: all of them exist once the library is loaded.
static const bool registered = (PC::RetrieveContentsMethod(), PC::CreateFilterMethod(), PC::WaitForUpdatesMethod(),
                                PC::CancelWaitForUpdatesMethod(), PC::Filter::DestroyMethod(),
                                PC::TraversalSpec::StaticType(), PC::UpdateSet::StaticType(), true);

} // namespace Orrery::Core
