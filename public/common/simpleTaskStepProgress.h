#pragma once
// Steps of a task: each step reports 0 to 100 of its own, mapped onto its share of the parent.

#include <basalt/object.h>

#include <memory>

namespace Dr {

class SimpleTask;
class SimpleTaskStepProgress;

// What a step reports into: a task, or another step.
class ParentAdapter {
public:
   virtual ~ParentAdapter() = default;
   virtual void UpdateProgressPercent(int percent) = 0;
   virtual int GetProgress() = 0;
   virtual bool IsCancelled() = 0;
};

// Keeps the task alive as long as a step reports into it.
class SimpleTaskAdapter : public ParentAdapter {
public:
   explicit SimpleTaskAdapter(SimpleTask* task);
   ~SimpleTaskAdapter() override;

   void UpdateProgressPercent(int percent) override;
   int GetProgress() override;
   bool IsCancelled() override;

private:
   Basalt::Ref<SimpleTask> _task;
};

// Does not keep the parent step alive: the parent step must outlive its children.
class SimpleTaskStepProgressAdapter : public ParentAdapter {
public:
   explicit SimpleTaskStepProgressAdapter(SimpleTaskStepProgress& step) : _step(&step) {}

   void UpdateProgressPercent(int percent) override;
   int GetProgress() override;
   bool IsCancelled() override;

private:
   SimpleTaskStepProgress* const _step;
};

// A step owning stepPercentage points of its parent's progress, from where the parent stood when
// the step began. Copies share the parent and report into the same range. Holds no lock: the task
// at the root guards its own progress.
class SimpleTaskStepProgress {
public:
   SimpleTaskStepProgress(SimpleTask* task, int stepPercentage);
   SimpleTaskStepProgress(SimpleTaskStepProgress& parentStep, int stepPercentage);
   SimpleTaskStepProgress(const SimpleTaskStepProgress& other) = default;
   SimpleTaskStepProgress& operator=(const SimpleTaskStepProgress& other) = default;
   virtual ~SimpleTaskStepProgress() = default;

   // Begins a new step of this share where the parent stands now.
   void Init(int stepPercentage);
   // The step's own progress, 0 to 100; the task checks the value it finally receives.
   void UpdateProgressPercent(int percent);
   // The step's own progress read back from the parent. A step of width 0 stands at 0.
   int GetProgress();
   bool IsCancelled();

private:
   std::shared_ptr<ParentAdapter> _parent;
   int _stepProgressMin = 0;
   int _stepProgressMax = 0;
};

} // namespace Dr
