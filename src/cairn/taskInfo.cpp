/*
 * Declares task-related data types by hand through Type::DefineData: a reason type and its system
 * subtype, a four-value state enum, and the task info record with its fields. Each type is built
 * once in a function-local static, and each data type carries a factory lambda that creates a
 * fresh instance of the matching C++ class. The typed state accessors map between the State enum
 * and an EnumValue stored in the generic field slot. A namespace-scope static registers the info
 * type and the system reason subtype at load time.
 */
#include <cairn/taskInfo.h>

#include <orrery/dataType.h>
#include <orrery/methodFault.h>

namespace Cairn {

using Orrery::Boxed;
using Orrery::FieldInfo;
using namespace Orrery::Definitions;

const Type& TaskReason::StaticType()
{
   // The factory returns a new object of the exact class, so decoding creates instances of the
   // right C++ type.
   static const Type& type = Type::DefineData("cairn.TaskReason", &DataObject::StaticType(), {},
                                              [] { return Basalt::Ref<DataObject>(new TaskReason); });
   return type;
}

const Type& TaskReasonSystem::StaticType()
{
   // Passing TaskReason's type as the parent makes this a subtype of it.
   static const Type& type = Type::DefineData("cairn.TaskReasonSystem", &TaskReason::StaticType(), {},
                                              [] { return Basalt::Ref<DataObject>(new TaskReasonSystem); });
   return type;
}

const Type& TaskInfo::StateType()
{
   // The numeric State value is the index into this list, so queued is 0 and error is 3;
   // reordering the names would change what stored values mean.
   static const Type& type = Type::DefineEnum("cairn.TaskInfo.State", {"queued", "running", "success", "error"});
   return type;
}

const std::string& TaskInfo::StateName(State state)
{
   static const std::string unknown = "<unknown>";
   const auto& names = StateType().GetEnumValues();
   // Out-of-range values get a fixed placeholder instead of an out-of-bounds read. With four
   // names, state 4 returns "<unknown>".
   return static_cast<size_t>(state) < names.size() ? names[static_cast<size_t>(state)] : unknown;
}

const Type& TaskInfo::StaticType()
{
   // An immediately invoked lambda builds the shared field types first and then defines the
   // record, all inside the one-time static initialization.
   static const Type& type = []() -> const Type& {
      const Type& text = Boxed<std::string>::StaticType();
      const Type& flag = Boxed<bool>::StaticType();
      const Type& time = Boxed<Basalt::System::DateTime>::StaticType();
      // The third FieldInfo value is true for locked, error, result, progress, startTime and
      // completeTime, and false for every other field.
      return Type::DefineData("cairn.TaskInfo", &DataObject::StaticType(),
                              {
                                 FieldInfo{"key", &text, false},
                                 FieldInfo{"task", &Orrery::MoRef::StaticType(), false},
                                 FieldInfo{"descriptionId", &text, false},
                                 FieldInfo{"locked", &Type::ArrayOf(Orrery::MoRef::StaticType()), true},
                                 FieldInfo{"state", &StateType(), false},
                                 FieldInfo{"cancelled", &flag, false},
                                 FieldInfo{"cancelable", &flag, false},
                                 FieldInfo{"error", &Orrery::MethodFault::StaticType(), true},
                                 FieldInfo{"result", &Type::Primitive(Orrery::TypeKind::Any), true},
                                 FieldInfo{"progress", &Boxed<int32_t>::StaticType(), true},
                                 FieldInfo{"reason", &TaskReason::StaticType(), false},
                                 FieldInfo{"queueTime", &time, false},
                                 FieldInfo{"startTime", &time, true},
                                 FieldInfo{"completeTime", &time, true},
                              },
                              [] { return Basalt::Ref<DataObject>(new TaskInfo); });
   }();
   return type;
}

TaskInfo::State TaskInfo::GetState() const
{
   auto* value = dynamic_cast<const Orrery::EnumValue*>(GetField(StateField));
   // If the field is missing or does not hold an EnumValue, the state reads as queued.
   return value != nullptr ? static_cast<State>(value->GetValue()) : queued;
}

void TaskInfo::SetState(State state)
{
   // The stored value is tied to StateType(), so GetState and StateName read it back against the
   // same enum.
   SetField(StateField, new Orrery::EnumValue(StateType(), state));
}

// The comma expression defines these types during static initialization; the bool is never read.
static const bool registered = (TaskInfo::StaticType(), TaskReasonSystem::StaticType(), true);

} // namespace Cairn
