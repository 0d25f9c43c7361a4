/*
 * Simulates tasks that advance through scripts of steps. Each task is a served Task object holding
 * a TaskInfo, plus a Progress entry under _mutex with its remaining steps, its success effect and
 * its pending scheduled item. Start picks a script, makes the task and schedules its steps on the
 * thread pool; RunNextStep pops a step and Apply writes it into a fresh copy of the info. A final
 * state schedules Expire, which unregisters the task, and a shared liveness record lets Shutdown
 * wait out running jobs.
 */
#include "hubTasks.h"

#include "lists.h"

#include <cairn/faults.h>
#include <cairn/managers.h>
#include <cairn/task.h>
#include <orrery/faults.h>

#include <basalt/clock.h>
#include <basalt/dateTime.h>
#include <basalt/exception.h>

#include <algorithm>

namespace HubSim {

using Basalt::Ref;
using Cairn::TaskInfo;

namespace {

// Step states by name; "" keeps the state.
bool ParseState(const std::string& name, TaskInfo::State& state)
{
   // A name's position among the state type's enum values is taken as the State.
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
   // An empty name gives SystemError; a name that is unknown or not a MethodFault throws
   // InvalidArgumentException.
   const Orrery::Type* type = Orrery::Type::Find(typeName.empty() ? "orrery.fault.SystemError" : typeName);
   if (type == nullptr || !type->IsA(Orrery::MethodFault::StaticType())) {
      throw Basalt::InvalidArgumentException("Not a fault type: " + typeName);
   }
   Ref<Orrery::MethodFault> fault(static_cast<Orrery::MethodFault*>(type->CreateInstance().Get()));
   fault->SetFaultMessage(message);
   return fault;
}

// A step's state; Basalt::InvalidArgumentException for a step that does not fit: no state, a
// progress above 100, a negative duration, a fault type that is no fault.
TaskInfo::State CheckedState(const TaskStep& step)
{
   // An empty state parses to running but is not written by Apply, so the task keeps its state.
   TaskInfo::State state = TaskInfo::running;
   if (!step.state.empty() && !ParseState(step.state, state)) {
      throw Basalt::InvalidArgumentException("Not a task state: " + step.state);
   }
   if (step.progress > 100) {
      throw Basalt::InvalidArgumentException("A progress above 100: " + std::to_string(step.progress));
   }
   if (step.durationMicros < 0) {
      throw Basalt::InvalidArgumentException("A step cannot take a negative time");
   }
   if (!step.faultType.empty()) {
      MakeFault(step.faultType, std::string());
   }
   return state;
}

} // namespace

// A task started at time T shows 50 percent at T+1s and succeeds at T+2s with progress 100.
std::vector<TaskStep> DefaultTaskScript()
{
   TaskStep halfway;
   halfway.progress = 50;
   halfway.durationMicros = 1'000'000;
   TaskStep done;
   done.state = "success";
   done.durationMicros = 1'000'000;
   return {halfway, done};
}

namespace {

using Json = nlohmann::json;

// The keys of a step in a JSON script, and the values each takes.
const std::map<std::string, bool (*)(const Json&)> StepKeys = {
   {"progress", [](const Json& v) { return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 100; }},
   {"seconds", [](const Json& v) { return v.is_number() && v.get<double>() >= 0 && v.get<double>() < 1e9; }},
   {"finalProgress", [](const Json& v) { return v.is_boolean(); }},
   {"result", [](const Json&) { return true; }},
   {"state", [](const Json& v) { return v.is_string(); }},
   {"fault", [](const Json& v) { return v.is_string(); }},
   {"message", [](const Json& v) { return v.is_string(); }},
};

} // namespace

// A key outside StepKeys, or a value that does not fit, rejects the whole script. For example,
// [{"progress":50,"seconds":1.5},{"state":"success"}] gives a step due 1500000 microseconds on
// that sets progress 50. The next step is due at once and succeeds, with progress -1 keeping the
// shown value until success sets 100.
std::vector<TaskStep> TaskScriptFromJson(const std::string& text)
{
   const nlohmann::json steps = ParseJson(text, "The task script");
   if (!steps.is_array()) {
      throw Basalt::InvalidArgumentException("The task script must be a list of steps");
   }
   std::vector<TaskStep> script;
   for (const nlohmann::json& item : steps) {
      const std::string where = "Step " + std::to_string(script.size() + 1);
      if (!item.is_object()) {
         throw Basalt::InvalidArgumentException(where + " must be an object");
      }
      TaskStep step;
      for (const auto& [key, value] : item.items()) {
         auto check = StepKeys.find(key);
         if (check == StepKeys.end() || !check->second(value)) {
            throw Basalt::InvalidArgumentException(where + ": \"" + key + "\" does not fit");
         }
      }
      step.progress = item.value("progress", -1);
      step.durationMicros = static_cast<int64_t>(item.value("seconds", 0.0) * 1e6);
      step.finalProgress = item.value("finalProgress", true);
      step.state = item.value("state", std::string());
      step.faultType = item.value("fault", std::string());
      step.faultMessage = item.value("message", std::string());
      if (item.contains("result")) {
         step.resultJson = item["result"].dump();
      }
      CheckedState(step);
      script.push_back(step);
   }
   return script;
}

Hub::Tasks::Tasks(Orrery::AdapterServer& server, CallGate* gate, RefResolver resolve, int64_t expiryMicros)
   : _server(server), _gate(gate), _resolve(std::move(resolve)), _expiryMicros(expiryMicros)
{}

// Shutdown may already have run from the Hub's destructor; a second run finds the jobs stopped and
// only cancels the pending items again.
Hub::Tasks::~Tasks()
{
   Shutdown();
}

void Hub::Tasks::Shutdown()
{
   {
      // Marking the record stopped makes every later job return unrun, and the wait lasts until
      // running jobs leave. Pending items are cancelled only after that, so nothing still changes
      // a task once Shutdown returns.
      std::unique_lock<std::mutex> lock(_liveness->mutex);
      _liveness->stopped = true;
      _liveness->idle.wait(lock, [this] { return _liveness->running == 0; });
   }
   std::lock_guard<std::mutex> lock(_mutex);
   for (auto& [id, progress] : _progress) {
      if (progress.pending) {
         progress.pending->Cancel();
      }
   }
}

Ref<ServedObject> Hub::Tasks::MakeTaskManager()
{
   // Must be made before any task, since MakeTask appends to the manager's recentTask list, which
   // starts empty here.
   _manager = new ServedObject(Cairn::TaskManager::StaticType(), TaskManagerId, _gate);
   _manager->Set("recentTask", new Orrery::DataArray(Orrery::MoRef::StaticType()));
   return _manager;
}

Ref<Cairn::TaskInfo> Hub::Tasks::CopyInfo(ServedObject& task)
{
   // Copies the info field by field into a new TaskInfo, so a change is built aside and shows in
   // the single Set that replaces the info.
   auto* info = dynamic_cast<TaskInfo*>(task.Get("info").Get());
   Ref<TaskInfo> copy(new TaskInfo);
   for (size_t i = 0; i < TaskInfo::StaticType().GetFields().size(); ++i) {
      copy->SetField(static_cast<int>(i), info->GetField(static_cast<int>(i)));
   }
   return copy;
}

std::string Hub::Tasks::Create(const std::string& descriptionId, std::vector<TaskStep> script)
{
   // A task made here has no effect and is not scheduled; its steps run only through Advance or
   // Apply.
   return MakeTask(descriptionId, std::move(script), nullptr)->_GetRef()->GetId();
}

Ref<ServedObject> Hub::Tasks::MakeTask(const std::string& descriptionId, std::vector<TaskStep> script, Effect effect)
{
   // The script is checked first, so a bad step throws before an id is used up or anything is
   // registered.
   CheckScript(script);
   std::string id;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      id = "task-" + std::to_string(_nextId++);
      _progress[id] = Progress{std::deque<TaskStep>(script.begin(), script.end()), std::move(effect), nullptr};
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
   return task;
}

Ref<Orrery::MoRef> Hub::Tasks::Start(const std::string& kind, const std::string& targetId, Effect effect)
{
   std::vector<TaskStep> script = DefaultTaskScript();
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // An override for this exact target wins over one set for any target (empty id). Either is
      // used once and erased, and with neither the default script runs.
      for (const std::string& target : {targetId, std::string()}) {
         auto set = _nextScripts.find({kind, target});
         if (set != _nextScripts.end()) {
            script = std::move(set->second);
            _nextScripts.erase(set);
            break;
         }
      }
   }
   Ref<Orrery::MoRef> target = _resolve(targetId);
   Ref<ServedObject> task = MakeTask(target->GetMoType() + "." + kind, std::move(script), std::move(effect));
   const std::string& id = task->_GetRef()->GetId();
   std::lock_guard<std::mutex> lock(_mutex);
   _progress[id].dueMicros = Basalt::System::GetClock()->NowMicros();
   ScheduleNextStepLocked(id);
   return task->_GetRef();
}

void Hub::Tasks::SetNextScript(const std::string& kind, const std::string& targetId, std::vector<TaskStep> script)
{
   CheckScript(script);
   std::lock_guard<std::mutex> lock(_mutex);
   _nextScripts[{kind, targetId}] = std::move(script);
}

void Hub::Tasks::SetExpiry(int64_t micros)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _expiryMicros = micros;
}

Ref<Basalt::System::ScheduledItem> Hub::Tasks::Schedule(std::function<void()> work, int64_t dueMicros)
{
   Ref<Basalt::System::ScheduledItem> item;
   // The job does nothing once Shutdown has marked the record stopped. Otherwise it counts itself
   // running, and Leave's destructor uncounts it and wakes Shutdown even when the work throws.
   Basalt::System::GetThreadPool()->ScheduleWorkAt(
      [liveness = _liveness, work = std::move(work)] {
         {
            std::lock_guard<std::mutex> lock(liveness->mutex);
            if (liveness->stopped) {
               return;
            }
            ++liveness->running;
         }
         struct Leave {
            Liveness& liveness;
            ~Leave()
            {
               std::lock_guard<std::mutex> lock(liveness.mutex);
               --liveness.running;
               liveness.idle.notify_all();
            }
         } leave{*liveness};
         work();
      },
      dueMicros, item);
   return item;
}

void Hub::Tasks::ScheduleNextStepLocked(const std::string& taskId)
{
   auto progress = _progress.find(taskId);
   if (progress == _progress.end() || progress->second.script.empty()) {
      return;
   }
   // Each step is due its duration after the one before was due, not after it ran: a clock moved
   // on by several steps at once runs them all.
   progress->second.dueMicros += progress->second.script.front().durationMicros;
   // For example, two 1-second steps of a task started at T are due at T+1s and T+2s, even if the
   // first ran late at T+1.8s.
   progress->second.pending = Schedule([this, taskId] { RunNextStep(taskId); }, progress->second.dueMicros);
}

void Hub::Tasks::RunNextStep(const std::string& taskId)
{
   // The step is popped under the lock but applied without it, since Apply takes the lock itself
   // and an effect must run unlocked. A NotFoundException stops the chain.
   TaskStep step;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto progress = _progress.find(taskId);
      if (progress == _progress.end() || progress->second.script.empty()) {
         return;
      }
      step = progress->second.script.front();
      progress->second.script.pop_front();
   }
   try {
      Apply(taskId, step);
   } catch (const Basalt::NotFoundException&) {
      return; // withdrawn meanwhile
   }
   std::lock_guard<std::mutex> lock(_mutex);
   // After a final step, EndedLocked has emptied the script, so this returns at once and the
   // pending item stays the expiry.
   ScheduleNextStepLocked(taskId);
}

Ref<Orrery::Any> Hub::Tasks::ResultOf(const TaskStep& step, const std::string& what) const
{
   // Null when the step has no result; otherwise any JSON value, with object ids resolved through
   // _resolve, so CheckScript already rejects a result naming an unknown object.
   if (step.resultJson.empty()) {
      return nullptr;
   }
   return ValueFromJson(ParseJson(step.resultJson, what), Orrery::Type::Primitive(Orrery::TypeKind::Any), _resolve,
                        "result");
}

void Hub::Tasks::CheckScript(const std::vector<TaskStep>& script) const
{
   for (const TaskStep& step : script) {
      CheckedState(step);
      ResultOf(step, "The result of step " + std::to_string(&step - script.data() + 1));
   }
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
   // Returns false when no steps are left. Advance does not reschedule, so a scheduled task's
   // pending item still applies the next remaining step at its due time.
   RequireTask(taskId);
   TaskStep step;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto& script = _progress[taskId].script;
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
   Ref<Orrery::Any> result = ResultOf(step, "The result of " + taskId);
   TaskInfo::State state = CheckedState(step);
   Ref<Orrery::MethodFault> fault;
   if (!step.faultType.empty() || state == TaskInfo::error) {
      fault = MakeFault(step.faultType, step.faultMessage);
   }
   // Only an explicit success step runs the effect, and only while the task is not yet final, as
   // after a cancel. The exchange empties the effect so it runs once, and a result in the step
   // wins over the effect's outcome.
   if (state == TaskInfo::success && !step.state.empty()) {
      Effect effect;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (!IsFinal(CopyInfo(*task)->GetState())) {
            effect = std::exchange(_progress[taskId].effect, nullptr);
         }
      }
      // The effect changes other objects: it runs without the tasks' lock, before the success
      // shows, so that a client that sees the task succeed finds its outcome in the inventory.
      if (effect) {
         try {
            Ref<Orrery::Any> outcome = effect();
            result = result ? result : outcome;
         } catch (const std::exception& e) {
            state = TaskInfo::error;
            fault = MakeFault(std::string(), e.what());
         }
      }
   }
   std::lock_guard<std::mutex> lock(_mutex);
   Ref<TaskInfo> info = CopyInfo(*task);
   if (step.progress >= 0) {
      info->SetProgress(step.progress);
   }
   if (result) {
      info->SetResult(result.Get());
   }
   if (fault) {
      info->SetError(fault.Get());
   }
   // The state changes only when the step names one, so a fault without a state shows while the
   // task keeps running.
   if (!step.state.empty()) {
      info->SetState(state);
      if (IsFinal(state)) {
         info->SetCompleteTime(Basalt::System::GetUtcDateTime());
         if (state == TaskInfo::success && step.finalProgress) {
            info->SetProgress(100);
         }
      }
   }
   const int64_t shownAt = Basalt::System::GetClock()->NowMicros();
   task->Set("info", info.Get());
   if (IsFinal(state) && !step.state.empty()) {
      EndedLocked(taskId, shownAt);
   }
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
   const int64_t shownAt = Basalt::System::GetClock()->NowMicros();
   task.Set("info", info.Get());
   // Ending cancels the pending step, so a cancelled task's effect never runs.
   EndedLocked(task._GetRef()->GetId(), shownAt);
}

void Hub::Tasks::EndedLocked(const std::string& taskId, int64_t endedMicros)
{
   // The caller holds _mutex. The next step is cancelled, the remaining steps and effect are
   // dropped, and Expire is scheduled at the end plus the expiry; with 600 seconds, a task ending
   // at T goes at T+600s.
   Progress& progress = _progress[taskId];
   if (progress.pending) {
      progress.pending->Cancel();
   }
   progress.script.clear();
   progress.effect = nullptr;
   progress.pending = Schedule([this, taskId] { Expire(taskId); }, endedMicros + _expiryMicros);
}

void Hub::Tasks::Expire(const std::string& taskId)
{
   Ref<Orrery::ManagedObject> task;
   // A task already gone returns at once. Otherwise it is unregistered first, then its Progress
   // entry is erased and its reference removed from recentTask.
   if (!_server.LookupObject(taskId, task)) {
      return;
   }
   _server.UnregisterObject(task.Get());
   std::lock_guard<std::mutex> lock(_mutex);
   _progress.erase(taskId);
   if (Ref<Orrery::DataArray> kept = WithoutRef(_manager->Get("recentTask").Get(), taskId)) {
      _manager->Set("recentTask", kept.Get());
   }
}

} // namespace HubSim
