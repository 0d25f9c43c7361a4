/*
 * Tests SimpleTaskStepProgress. A step maps its own 0–100 progress onto a share of its parent (a
 * task or another step), starting where the parent stood when the step was made or re-initialised.
 * A report moves the parent by share × report / 100, truncated, and a read scales the parent's
 * progress since the start back into the step's own range. Steps nest and copy, read cancellation
 * from the task through every level, and keep their task alive. A share that would run past 100
 * asserts.
 */
#include "testTask.h"

#include <common/simpleTaskStepProgress.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace {

using Basalt::Ref;
using Dr::SimpleTaskStepProgress;
using TestSupport::LogCapture;
using TestSupport::TestTask;
using ::testing::ElementsAre;

// Tasks are made cancellable with no work. None of these tests runs them.
class StepProgressTest : public ::testing::Test {
protected:
   Ref<TestTask> MakeTask(int progress = 0)
   {
      Ref<TestTask> task(new TestTask(_log.Logger(), true, nullptr));
      // For a start of 0 this call changes nothing, since progress is already 0.
      task->UpdateProgressPercent(progress);
      return task;
   }

   LogCapture _log;
};

// taskAtStart is where the task stands when the step is made, share is the step's width, and
// report is the step's own percentage.
struct Mapping {
   const char* name;
   int taskAtStart;
   int share;
   int report;
   int expected; // the task's progress after the report
};

std::ostream& operator<<(std::ostream& out, const Mapping& m)
{
   return out << m.name;
}

class StepProgressMapping : public StepProgressTest, public ::testing::WithParamInterface<Mapping> {};

// Each case checks the task's progress after a single report through the step.
TEST_P(StepProgressMapping, ReportLandsInTheStepsShareOfTheTask)
{
   const Mapping& m = GetParam();
   Ref<TestTask> task = MakeTask(m.taskAtStart);
   SimpleTaskStepProgress step(task.Get(), m.share);
   step.UpdateProgressPercent(m.report);
   EXPECT_EQ(m.expected, task->GetProgress());
}

// For example, BeginsWhereTheTaskStood gives 20 + 50 × 40 / 100 = 40. HalfTruncatesAThird gives 50
// × 33 / 100 = 16.5, truncated to 16.
INSTANTIATE_TEST_SUITE_P(
   Steps, StepProgressMapping,
   ::testing::Values(Mapping{"WholeTaskPassesThrough", 0, 100, 37, 37},
                     Mapping{"HalfTruncatesAThird", 0, 50, 33, 16},
                     Mapping{"HalfTruncatesNinetyNine", 0, 50, 99, 49},
                     Mapping{"HalfAtTheEnd", 0, 50, 100, 50},
                     Mapping{"BeginsWhereTheTaskStood", 20, 50, 40, 40},
                     Mapping{"ReachesTheTop", 40, 60, 100, 100},
                     Mapping{"ZeroWidthStaysAtItsStart", 30, 0, 80, 30},
                     Mapping{"ZeroWidthAtTheEnd", 100, 0, 100, 100},
                     // 0.58 * 50 is 28.999... in double precision; the exact share is 29.
                     Mapping{"ExactWhereADividedShareRoundsDown", 0, 58, 50, 29},
                     Mapping{"FullReportReachesTheEndOfAShareOf29", 10, 29, 100, 39}),
   [](const ::testing::TestParamInfo<Mapping>& info) { return std::string(info.param.name); });

// half covers 20 to 70 of the task. At 45 it reads (45 − 20) × 100 / 50 = 50, and at 21 it reads
// 2.
TEST_F(StepProgressTest, ProgressReadsBackInTheStepsOwnScale)
{
   Ref<TestTask> task = MakeTask(20);
   SimpleTaskStepProgress whole(task.Get(), 80);
   SimpleTaskStepProgress half(task.Get(), 50);
   EXPECT_EQ(0, half.GetProgress());
   task->UpdateProgressPercent(45);
   EXPECT_EQ(50, half.GetProgress());
   task->UpdateProgressPercent(21);
   EXPECT_EQ(2, half.GetProgress());
   EXPECT_EQ(1, whole.GetProgress()); // 1 * 100 / 80, truncated
   task->UpdateProgressPercent(70);
   EXPECT_EQ(100, half.GetProgress());

   // Made with the task at 70, so it covers 70 to 100 and starts at 0.
   SimpleTaskStepProgress all(task.Get(), 30);
   EXPECT_EQ(0, all.GetProgress());
}

TEST_F(StepProgressTest, StepOfAllTheTaskReadsTheTasksProgress)
{
   Ref<TestTask> task = MakeTask();
   SimpleTaskStepProgress step(task.Get(), 100);
   for (int percent : {0, 1, 33, 99, 100}) {
      task->UpdateProgressPercent(percent);
      EXPECT_EQ(percent, step.GetProgress());
   }
}

// A step of width 0 always reads 0, and any report leaves the task at the step's start.
TEST_F(StepProgressTest, StepOfWidthZeroStandsAtItsStart)
{
   Ref<TestTask> task = MakeTask(30);
   SimpleTaskStepProgress empty(task.Get(), 0);
   EXPECT_EQ(0, empty.GetProgress());
   task->UpdateProgressPercent(60);
   EXPECT_EQ(0, empty.GetProgress());

   // A step inside it maps everything onto the same point.
   SimpleTaskStepProgress inner(empty, 100);
   inner.UpdateProgressPercent(70);
   EXPECT_EQ(30, task->GetProgress());
}

// a covers 20 to 70 of the task. b, made with a at 40, covers 40 to 100 of a. A report of 50
// through b moves a to 40 + 30 = 70, and the task to 20 + 35 = 55.
TEST_F(StepProgressTest, NestedStepsMapThroughEveryLevel)
{
   Ref<TestTask> task = MakeTask(20);
   SimpleTaskStepProgress a(task.Get(), 50);
   a.UpdateProgressPercent(40);
   EXPECT_EQ(40, task->GetProgress());
   EXPECT_EQ(40, a.GetProgress());

   SimpleTaskStepProgress b(a, 60);
   EXPECT_EQ(0, b.GetProgress());
   b.UpdateProgressPercent(50);
   EXPECT_EQ(70, a.GetProgress());
   EXPECT_EQ(55, task->GetProgress());
   EXPECT_EQ(50, b.GetProgress());

   b.UpdateProgressPercent(100);
   EXPECT_EQ(100, a.GetProgress());
   EXPECT_EQ(70, task->GetProgress());
}

// The step covers 10 to 90. A report of 25 after 50 sets the task to 10 + 20 = 30, a decrease that
// is stored and logged with a warning.
TEST_F(StepProgressTest, LowerReportLowersTheTaskWithAWarning)
{
   Ref<TestTask> task = MakeTask(10);
   SimpleTaskStepProgress step(task.Get(), 80);
   std::vector<int> seen;
   task->AddProgressCallback([&](Dr::SimpleTask*, int percent) { seen.push_back(percent); });
   step.UpdateProgressPercent(50);
   step.UpdateProgressPercent(25);
   EXPECT_EQ(30, task->GetProgress());
   EXPECT_THAT(seen, ElementsAre(10, 50, 30));
   EXPECT_TRUE(_log.Writer().Contains("Progress decreased from 50 to 30", 4));
}

// The cancelled flag is read from the task, whatever the depth of the step.
TEST_F(StepProgressTest, CancellationIsReadFromTheTaskThroughEveryLevel)
{
   Ref<TestTask> task = MakeTask();
   SimpleTaskStepProgress first(task.Get(), 90);
   SimpleTaskStepProgress second(first, 50);
   SimpleTaskStepProgress third(second, 10);
   EXPECT_FALSE(third.IsCancelled());
   task->Cancel();
   EXPECT_TRUE(third.IsCancelled());
   EXPECT_TRUE(first.IsCancelled());
}

// step covers 20 to 60. assigned is made over 50 to 60, but the assignment gives it step's range.
// Both copies then report on that range.
TEST_F(StepProgressTest, CopiesShareTheParentAndTheRange)
{
   Ref<TestTask> task = MakeTask(20);
   SimpleTaskStepProgress step(task.Get(), 40);
   SimpleTaskStepProgress copy(step);
   task->UpdateProgressPercent(50);
   SimpleTaskStepProgress assigned(task.Get(), 10); // begins at 50, then takes the range of step
   assigned = step;

   copy.UpdateProgressPercent(50);
   EXPECT_EQ(40, task->GetProgress());
   assigned.UpdateProgressPercent(100);
   EXPECT_EQ(60, task->GetProgress());
   EXPECT_EQ(100, step.GetProgress());

   // A copy of a child step reports through the same parent step.
   SimpleTaskStepProgress child(step, 0);
   SimpleTaskStepProgress childCopy(child);
   childCopy.UpdateProgressPercent(100);
   EXPECT_EQ(60, task->GetProgress());
}

// Init starts a new range at the parent's current 30: with share 50, a report of 50 gives 30 + 25
// = 55.
TEST_F(StepProgressTest, InitBeginsANewStepWhereTheParentStands)
{
   Ref<TestTask> task = MakeTask();
   SimpleTaskStepProgress step(task.Get(), 30);
   step.UpdateProgressPercent(100);
   EXPECT_EQ(30, task->GetProgress());
   step.Init(50);
   EXPECT_EQ(0, step.GetProgress());
   step.UpdateProgressPercent(50);
   EXPECT_EQ(55, task->GetProgress());
}

TEST_F(StepProgressTest, StepKeepsItsTaskAlive)
{
   // The Ref from MakeTask is released at the end of the statement, so only the step keeps the
   // task alive.
   auto step = std::make_unique<SimpleTaskStepProgress>(MakeTask(10).Get(), 50);
   EXPECT_FALSE(_log.Writer().Contains("Task destroyed"));
   step->UpdateProgressPercent(100);
   EXPECT_EQ(100, step->GetProgress());
   // 10 + 50 × 100 / 100 = 60.
   EXPECT_TRUE(_log.Writer().Contains("Progress advanced to 60"));
   step.reset();
   EXPECT_TRUE(_log.Writer().Contains("Task destroyed"));
}

using StepProgressDeathTest = StepProgressTest;

// Each child made here runs in a forked process, so the step states in the parent are unchanged
// between assertions.
TEST_F(StepProgressDeathTest, SharesOutsideTheParentAreProgrammingErrors)
{
   Ref<TestTask> task = MakeTask(50);
   EXPECT_DEATH(SimpleTaskStepProgress(task.Get(), 101),
                "stepPercentage >= 0 && stepPercentage <= 100.*src/common/simpleTaskStepProgress");
   EXPECT_DEATH(SimpleTaskStepProgress(task.Get(), -1), "stepPercentage >= 0 && stepPercentage <= 100");
   // With the task at 50, a share of 60 would end at 110.
   EXPECT_DEATH(SimpleTaskStepProgress(task.Get(), 60), "_stepProgressMax <= 100.*src/common/simpleTaskStepProgress");
   SimpleTaskStepProgress step(task.Get(), 50);
   // Init starts again from the task's 50, so 51 would end at 101.
   EXPECT_DEATH(step.Init(51), "_stepProgressMax <= 100");
   SimpleTaskStepProgress inner(step, 20);
   // inner covers 0 to 20 of step. Reporting 100 moves step to 20, so a share of 81 would end at
   // 101.
   inner.UpdateProgressPercent(100); // the step stands at 20 of its own
   EXPECT_DEATH(SimpleTaskStepProgress(step, 81), "_stepProgressMax <= 100");
}

} // namespace
