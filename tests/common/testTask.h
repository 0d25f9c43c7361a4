#pragma once
// A simple task whose work, cancel hook and lifetime the tests choose.

#include <support/logCapture.h>

#include <common/simpleTask.h>

#include <atomic>
#include <thread>
#include <functional>

namespace TestSupport {

class TestTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   using WorkFn = std::function<bool(TestTask&)>;

   TestTask(Basalt::Service::Logger* logger, bool cancellable, WorkFn work, std::string type = "T")
      : SimpleTask(type, logger, cancellable), _work(std::move(work))
   {}

   using SimpleTask::GetErrorLocked;
   using SimpleTask::GetProgressLocked;
   using SimpleTask::GetStateLocked;
   using SimpleTask::SetStateIntWritelocked;
   using SimpleTask::UpdateProgressWritelocked;

   std::atomic<int> doCancelCalls{0};
   std::function<void()> onDoCancel;

protected:
   ~TestTask() override = default;

   bool Work() override { return _work ? _work(*this) : true; }
   void DoCancel() override
   {
      ++doCancelCalls;
      if (onDoCancel) {
         onDoCancel();
      }
   }

private:
   WorkFn _work;
};

// Waits for the last line the run step writes, whatever the outcome. The run step writes it under
// the task's write lock, so taking the read lock afterwards waits for the step's last changes (and
// for its callbacks) to be complete and visible.
inline bool WaitForRunStep(MemoryWriter& writer, Dr::SimpleTask* task)
{
   const bool seen = writer.WaitForAny({"Work function completed successfully", "Work function completed with error",
                                        "Work function was cancelled", "Work function yielded"});
   task->GetState();
   return seen;
}

} // namespace TestSupport
