#include "hubTasks.h"

#include "lists.h"

#include <cairn/faults.h>
#include <cairn/managers.h>
#include <cairn/task.h>
#include <orrery/faults.h>

#include <basalt/dateTime.h>
#include <basalt/exception.h>

namespace HubSim {

using Basalt::Ref;
using Cairn::TaskInfo;

namespace {

// Step states by name; "" keeps the state.
bool ParseState(const std::string& name, TaskInfo::State& state)
{
   const auto& names = TaskInfo::StateType().GetEnumValues();
   for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
         state = static_cast<TaskInfo::State>(i);
         return true;
      }
   }
   return false;
}

bool IsFinal(TaskInfo::State state)
{
   return state == TaskInfo::success || state == TaskInfo::error;
}

Ref<Orrery::MethodFault> MakeFault(const std::string& typeName, const std::string& message)
{
   const Orrery::Type* type = Orrery::Type::Find(typeName.empty() ? "orrery.fault.SystemError" : typeName);
   if (type == nullptr || !type->IsA(Orrery::MethodFault::StaticType())) {
      throw Basalt::InvalidArgumentException("Not a fault type: " + typeName);
   }
   Ref<Orrery::MethodFault> fault(static_cast<Orrery::MethodFault*>(type->CreateInstance().Get()));
   fault->SetFaultMessage(message);
   return fault;
}

} // namespace

Hub::Tasks::Tasks(Orrery::AdapterServer& server, CallGate* gate, RefResolver resolve)
   : _server(server), _gate(gate), _resolve(std::move(resolve))
{}

Ref<ServedObject> Hub::Tasks::MakeTaskManager()
{
   _manager = new ServedObject(Cairn::TaskManager::StaticType(), TaskManagerId, _gate);
   _manager->Set("recentTask", new Orrery::DataArray(Orrery::MoRef::StaticType()));
   return _manager;
}

Ref<Cairn::TaskInfo> Hub::Tasks::CopyInfo(ServedObject& task)
{
   auto* info = dynamic_cast<TaskInfo*>(task.Get("info").Get());
   Ref<TaskInfo> copy(new TaskInfo);
   for (size_t i = 0; i < TaskInfo::StaticType().GetFields().size(); ++i) {
      copy->SetField(static_cast<int>(i), info->GetField(static_cast<int>(i)));
   }
   return copy;
}

std::string Hub::Tasks::Create(const std::string& descriptionId, std::vector<TaskStep> script)
{
   std::string id;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      id = "task-" + std::to_string(_nextId++);
      _scripts[id] = std::deque<TaskStep>(script.begin(), script.end());
   }
   Ref<ServedObject> task(new ServedObject(Cairn::Task::StaticType(), id, _gate));
   Ref<TaskInfo> info(new TaskInfo);
   info->SetKey(id);
   info->SetTask(task->_GetRef());
   info->SetDescriptionId(descriptionId.empty() ? "cairn.Task.create" : descriptionId);
   info->SetState(TaskInfo::running);
   info->SetCancelled(false);
   info->SetCancelable(true);
   info->SetProgress(0);
   info->SetReason(Ref<Cairn::TaskReasonSystem>(new Cairn::TaskReasonSystem).Get());
   info->SetQueueTime(Basalt::System::GetUtcDateTime());
   info->SetStartTime(Basalt::System::GetUtcDateTime());
   task->Set("info", info.Get());
   task->Handle(Cairn::Task::CancelTaskMethod(), CallGate::Access::LoggedIn, [this, raw = task.Get()](Orrery::Arguments&) {
      Cancel(*raw);
      return Ref<Orrery::Any>();
   });
   _server.RegisterObject(task.Get());

   std::lock_guard<std::mutex> lock(_mutex);
   _manager->Set("recentTask",
                 WithItem(_manager->Get("recentTask").Get(), Orrery::MoRef::StaticType(), task->_GetRef()).Get());
   return id;
}

Ref<ServedObject> Hub::Tasks::RequireTask(const std::string& taskId)
{
   Ref<Orrery::ManagedObject> object;
   auto* task = _server.LookupObject(taskId, object) ? dynamic_cast<ServedObject*>(object.Get()) : nullptr;
   if (task == nullptr || !task->GetType().IsA(Cairn::Task::StaticType())) {
      throw Basalt::NotFoundException("No task " + taskId);
   }
   return task;
}

bool Hub::Tasks::Advance(const std::string& taskId)
{
   RequireTask(taskId);
   TaskStep step;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto& script = _scripts[taskId];
      if (script.empty()) {
         return false;
      }
      step = script.front();
      script.pop_front();
   }
   Apply(taskId, step);
   return true;
}

void Hub::Tasks::Apply(const std::string& taskId, const TaskStep& step)
{
   Ref<ServedObject> task = RequireTask(taskId);
   TaskInfo::State state = TaskInfo::running;
   if (!step.state.empty() && !ParseState(step.state, state)) {
      throw Basalt::InvalidArgumentException("Not a task state: " + step.state);
   }
   std::lock_guard<std::mutex> lock(_mutex);
   Ref<TaskInfo> info = CopyInfo(*task);
   if (step.progress >= 0) {
      info->SetProgress(step.progress);
   }
   if (!step.resultJson.empty()) {
      info->SetResult(ValueFromJson(ParseJson(step.resultJson, "The result of " + taskId),
                                    Orrery::Type::Primitive(Orrery::TypeKind::Any), _resolve, "result")
                         .Get());
   }
   if (!step.faultType.empty() || state == TaskInfo::error) {
      info->SetError(MakeFault(step.faultType, step.faultMessage).Get());
   }
   if (!step.state.empty()) {
      info->SetState(state);
      if (IsFinal(state)) {
         info->SetCompleteTime(Basalt::System::GetUtcDateTime());
         if (state == TaskInfo::success) {
            info->SetProgress(100);
         }
      }
   }
   task->Set("info", info.Get());
}

void Hub::Tasks::Cancel(ServedObject& task)
{
   std::lock_guard<std::mutex> lock(_mutex);
   Ref<TaskInfo> info = CopyInfo(task);
   if (IsFinal(info->GetState()) || !info->GetCancelable()) {
      Orrery::ThrowFault<Cairn::Fault::InvalidState>("The task cannot be cancelled in its current state");
   }
   info->SetCancelled(true);
   info->SetState(TaskInfo::error);
   info->SetError(Ref<Orrery::Fault::RequestCanceled>(new Orrery::Fault::RequestCanceled).Get());
   info->SetCompleteTime(Basalt::System::GetUtcDateTime());
   task.Set("info", info.Get());
}

} // namespace HubSim
