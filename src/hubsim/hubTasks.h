#pragma once
// The Hub's task manager and its tasks. A task made by the control API follows its script one step
// per advance; a task a client starts follows its script on the process clock, each step after its
// duration, and runs its effect on the inventory when it succeeds. Ended tasks expire: they leave
// the recent-task list and are withdrawn.

#include <hubsim/hub.h>

#include "jsonValue.h"

#include <basalt/threadPool.h>
#include <cairn/taskInfo.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace HubSim {

class Hub::Tasks {
public:
   static constexpr const char* TaskManagerId = "TaskManager";
   // What a succeeding task changes in the inventory; returns the task's result (may be null).
   using Effect = std::function<Basalt::Ref<Orrery::Any>()>;

   Tasks(Orrery::AdapterServer& server, CallGate* gate, RefResolver resolve, int64_t expiryMicros);
   ~Tasks();

   Basalt::Ref<ServedObject> MakeTaskManager();
   std::string Create(const std::string& descriptionId, std::vector<TaskStep> script);
   // A task of kind on the object targetId, following the script set for it (else the default) on
   // the clock; effect runs when it succeeds. Returns the task's reference.
   Basalt::Ref<Orrery::MoRef> Start(const std::string& kind, const std::string& targetId, Effect effect);
   void SetNextScript(const std::string& kind, const std::string& targetId, std::vector<TaskStep> script);
   void SetExpiry(int64_t micros);
   bool Advance(const std::string& taskId);
   void Apply(const std::string& taskId, const TaskStep& step);
   // Nothing scheduled runs any more once this returns.
   void Shutdown();

private:
   struct Progress {
      std::deque<TaskStep> script;
      Effect effect;
      Basalt::Ref<Basalt::System::ScheduledItem> pending;
      int64_t dueMicros = 0; // when the step scheduled last was due, on the process clock
   };
   // Whether scheduled work may still run, and how many runs now; outlives the Tasks.
   struct Liveness {
      std::mutex mutex;
      std::condition_variable idle;
      bool stopped = false;
      int running = 0;
   };

   Basalt::Ref<ServedObject> RequireTask(const std::string& taskId);
   // The step's result (null when it has none); Basalt::InvalidArgumentException, beginning with
   // what, when it does not fit.
   Basalt::Ref<Orrery::Any> ResultOf(const TaskStep& step, const std::string& what) const;
   // Refuses a script with a step that does not fit before any of it runs: on the clock nobody
   // would hear of it.
   void CheckScript(const std::vector<TaskStep>& script) const;
   Basalt::Ref<ServedObject> MakeTask(const std::string& descriptionId, std::vector<TaskStep> script, Effect effect);
   // Applies the next scripted step of a clocked task and schedules the one after it.
   void RunNextStep(const std::string& taskId);
   // Runs work on the pool when the process clock reads dueMicros, unless the Tasks shut down
   // first. Times are taken before a change shows, so that a client that sees it and moves the
   // clock on finds the next step due.
   Basalt::Ref<Basalt::System::ScheduledItem> Schedule(std::function<void()> work, int64_t dueMicros);
   void ScheduleNextStepLocked(const std::string& taskId);
   // The task has ended (shown at endedMicros): schedules its expiry and drops what is left of its
   // script.
   void EndedLocked(const std::string& taskId, int64_t endedMicros);
   void Expire(const std::string& taskId);
   // Ends the task with RequestCanceled when it is still cancelable.
   // Apply and Cancel change a task's information under _mutex: a copy, changed, put back.
   void Cancel(ServedObject& task);
   static Basalt::Ref<Cairn::TaskInfo> CopyInfo(ServedObject& task);

   Orrery::AdapterServer& _server;
   CallGate* const _gate;
   const RefResolver _resolve;
   const std::shared_ptr<Liveness> _liveness = std::make_shared<Liveness>();
   Basalt::Ref<ServedObject> _manager;
   std::mutex _mutex;
   uint64_t _nextId = 1;
   int64_t _expiryMicros;
   std::map<std::string, Progress> _progress;                                // task -> its script
   std::map<std::pair<std::string, std::string>, std::vector<TaskStep>> _nextScripts; // (kind, target)
};

} // namespace HubSim
