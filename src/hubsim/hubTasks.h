#pragma once
// The Hub's task manager and its tasks: each task follows a script of steps, one per advance.

#include <hubsim/hub.h>

#include "jsonValue.h"

#include <cairn/taskInfo.h>

#include <deque>
#include <map>
#include <mutex>

namespace HubSim {

class Hub::Tasks {
public:
   static constexpr const char* TaskManagerId = "TaskManager";

   Tasks(Orrery::AdapterServer& server, CallGate* gate, RefResolver resolve);

   Basalt::Ref<ServedObject> MakeTaskManager();
   std::string Create(const std::string& descriptionId, std::vector<TaskStep> script);
   bool Advance(const std::string& taskId);
   void Apply(const std::string& taskId, const TaskStep& step);

private:
   Basalt::Ref<ServedObject> RequireTask(const std::string& taskId);
   // Ends the task with RequestCanceled when it is still cancelable.
   // Apply and Cancel change a task's information under _mutex: a copy, changed, put back.
   void Cancel(ServedObject& task);
   static Basalt::Ref<Cairn::TaskInfo> CopyInfo(ServedObject& task);

   Orrery::AdapterServer& _server;
   CallGate* const _gate;
   const RefResolver _resolve;
   Basalt::Ref<ServedObject> _manager;
   std::mutex _mutex;
   uint64_t _nextId = 1;
   std::map<std::string, std::deque<TaskStep>> _scripts;
};

} // namespace HubSim
