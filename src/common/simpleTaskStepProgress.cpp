/*
 * Maps a step's own 0 to 100 progress onto a slice of its parent's progress. The parent is a
 * SimpleTask or another step, each reached through an adapter that forwards the same three calls.
 * The slice is fixed at construction from the parent's progress at that moment, so steps nest: a
 * 50-point step inside a 40-point step of a task covers 20 points of the task. Cancellation is
 * read straight from the parent.
 */
#include <common/simpleTaskStepProgress.h>

#include <common/simpleTask.h>

#include <basalt/runTimeFailure.h>

namespace Dr {

SimpleTaskAdapter::SimpleTaskAdapter(SimpleTask* task) : _task(task) {}

SimpleTaskAdapter::~SimpleTaskAdapter() = default;

void SimpleTaskAdapter::UpdateProgressPercent(int percent)
{
   _task->UpdateProgressPercent(percent);
}

int SimpleTaskAdapter::GetProgress()
{
   return _task->GetProgress();
}

bool SimpleTaskAdapter::IsCancelled()
{
   return _task->IsCancelled();
}

void SimpleTaskStepProgressAdapter::UpdateProgressPercent(int percent)
{
   _step->UpdateProgressPercent(percent);
}

int SimpleTaskStepProgressAdapter::GetProgress()
{
   return _step->GetProgress();
}

bool SimpleTaskStepProgressAdapter::IsCancelled()
{
   return _step->IsCancelled();
}

SimpleTaskStepProgress::SimpleTaskStepProgress(SimpleTask* task, int stepPercentage)
   : _parent(std::make_shared<SimpleTaskAdapter>(task))
{
   Init(stepPercentage);
}

SimpleTaskStepProgress::SimpleTaskStepProgress(SimpleTaskStepProgress& parentStep, int stepPercentage)
   : _parent(std::make_shared<SimpleTaskStepProgressAdapter>(parentStep))
{
   Init(stepPercentage);
}

void SimpleTaskStepProgress::Init(int stepPercentage)
{
   BASALT_ASSERT(_parent.get() != 0);
   BASALT_ASSERT(stepPercentage >= 0 && stepPercentage <= 100);
   // With the parent at 30 and stepPercentage 20 the slice is 30 to 50; later parent progress does
   // not move it.
   _stepProgressMin = _parent->GetProgress();
   _stepProgressMax = _stepProgressMin + stepPercentage;
   BASALT_ASSERT(_stepProgressMax <= 100);
}

// The product comes first: it is exact, and the one rounding of the division cannot fall below a
// whole quotient, so the truncation is exact too (0.58 * 50 would give 28.999...).
void SimpleTaskStepProgress::UpdateProgressPercent(int percent)
{
   const double width = _stepProgressMax - _stepProgressMin;
   _parent->UpdateProgressPercent(_stepProgressMin + static_cast<int>(width * percent / 100.0));
}

int SimpleTaskStepProgress::GetProgress()
{
   const int width = _stepProgressMax - _stepProgressMin;
   // A zero-point step would divide by zero, so it reads as 0.
   if (width == 0) {
      return 0;
   }
   // The inverse of UpdateProgressPercent: the parent at 40 in the slice 30 to 50 reads as 10 *
   // 100 / 20 = 50.
   return static_cast<int>((_parent->GetProgress() - _stepProgressMin) * 100.0 / width);
}

bool SimpleTaskStepProgress::IsCancelled()
{
   return _parent->IsCancelled();
}

} // namespace Dr
