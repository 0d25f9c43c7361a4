#include "demo.h"

#include <common/formatterProxy.h>
#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <cairn/taskInfo.h>
#include <orrery/adapterServer.h>
#include <orrery/formatObject.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace DrCtl {

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;

// What a demo task does at its fourth step.
enum class Ending { Succeed, Fail, Cancelled };

// Advances in steps of 20%; fails, or notices a cancel, on the way.
class DemoTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   DemoTask(Basalt::Service::Logger* logger, Ending ending)
      : SimpleTask("Demo", logger, ending == Ending::Cancelled), _ending(ending)
   {}

   void SetCancelAt(int percent) { _cancelAt = percent; }

protected:
   bool Work() override
   {
      for (int percent = 20; percent <= 100; percent += 20) {
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
         if (IsCancelled()) {
            return true;
         }
         if (_ending == Ending::Fail && percent == 60) {
            throw std::runtime_error("disk full");
         }
         UpdateProgressPercent(percent);
         if (_ending == Ending::Cancelled && percent == _cancelAt) {
            Cancel();
         }
      }
      return true;
   }

private:
   const Ending _ending;
   int _cancelAt = 40;
};

// Serialises the demo's lines and counts the tasks that ended.
class Console {
public:
   void Print(const std::string& line)
   {
      Basalt::System::MutexLocker lock(_mutex);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
   }

   void TaskEnded()
   {
      Basalt::System::MutexLocker lock(_mutex);
      ++_ended;
      _changed.Broadcast();
   }

   void WaitForEnded(int count)
   {
      Basalt::System::MutexLocker lock(_mutex);
      while (_ended < count) {
         _changed.Wait(_mutex);
      }
   }

private:
   Basalt::System::Mutex _mutex;
   Basalt::System::Condition _changed;
   int _ended = 0;
};

std::string Bar(int percent)
{
   const int filled = percent / 5;
   return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), '.') +
          "] " + std::to_string(percent) + "%";
}

void Watch(DemoTask* task, Console& console)
{
   const std::string name = task->_GetRef()->GetId();
   task->AddProgressCallback([&console, name](Dr::SimpleTask*, int percent) {
      console.Print("  " + name + " progress " + Bar(percent));
   });
   task->AddStateCallback([&console, name](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*,
                                           Orrery::MethodFault* fault) {
      std::string line = "  " + name + " state " + TaskInfo::StateName(state);
      if (fault != nullptr) {
         line += " (" + fault->GetType().GetName() +
                 (fault->GetFaultMessage().empty() ? "" : ": " + fault->GetFaultMessage()) + ")";
      }
      console.Print(line);
      if (state == TaskInfo::success || state == TaskInfo::error) {
         console.TaskEnded();
      }
   });
}

} // namespace

int RunDemo(Basalt::Service::Logger* logger)
{
   Console console;
   std::vector<Ref<DemoTask>> tasks = {new DemoTask(logger, Ending::Succeed), new DemoTask(logger, Ending::Fail),
                                       new DemoTask(logger, Ending::Cancelled)};
   console.Print("Three local tasks: one succeeds, one fails at 60%, one is cancelled at 40%.");
   for (const Ref<DemoTask>& task : tasks) {
      task->_Activate(false);
      Watch(task.Get(), console);
   }
   console.Print("Served task objects: " + std::to_string(Orrery::GetAdapterServer()->GetObjectCount()));
   for (const Ref<DemoTask>& task : tasks) {
      task->Run();
   }
   console.WaitForEnded(static_cast<int>(tasks.size()));

   console.Print("Task information as clients read it:");
   for (const Ref<DemoTask>& task : tasks) {
      Ref<TaskInfo> info;
      task->GetInfo(info);
      console.Print(Orrery::FormatObject(info.Get()));
      task->_Deactivate(false);
   }
   console.Print("Served task objects after withdrawal: " +
                 std::to_string(Orrery::GetAdapterServer()->GetObjectCount()));
   return 0;
}

} // namespace DrCtl
