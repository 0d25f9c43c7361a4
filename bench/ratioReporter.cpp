/*
 * Registers paired library and baseline cases as alternating Google Benchmark rounds and, once all
 * have run, prints the ratio of their median per-iteration real times. RecordingReporter stands
 * between the benchmark library and the console. It stores each run's time under its function
 * name, then hands the runs on for normal printing. RunWithRatios must come after registration,
 * and it looks the cases up only after every benchmark has finished.
 */
#include "ratioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace Bench {

namespace {

// Remembers the real time per iteration of every run while printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run>& runs) override
   {
      for (const Run& run : runs) {
         if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
            // Keyed by function name, so every round registered under the same name adds to one
            // vector. Only iteration runs with a nonzero count are kept, which keeps aggregate
            // rows out of the median and avoids dividing by zero.
            _seconds[run.run_name.function_name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   // The median over the runs of the case; 0 when it did not run.
   double SecondsOf(const std::string& name) const
   {
      auto it = _seconds.find(name);
      if (it == _seconds.end()) {
         return 0.0;
      }
      // Copied because nth_element reorders the vector and the method is const. With an even count
      // the upper middle is taken: four times give index 2, the third smallest.
      std::vector<double> times = it->second;
      const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), middle, times.end());
      return *middle;
   }

private:
   std::map<std::string, std::vector<double>> _seconds;
};

// Long enough that the pool's and the scheduler's jitter average out within a round.
constexpr double RoundSeconds = 0.25;

void RegisterRound(const Round& round)
{
   benchmark::RegisterBenchmark(round.name.c_str(),
                                [round](benchmark::State& state) {
                                   for (auto _ : state) {
                                      round.work();
                                   }
                                   state.SetItemsProcessed(state.iterations() * round.items);
                                })
      ->MinTime(RoundSeconds)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

} // namespace

void RegisterInterleaved(const Round& library, const Round& baseline, int rounds)
{
   for (int i = 0; i < rounds; ++i) {
      RegisterRound(library);
      RegisterRound(baseline);
   }
}

int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios)
{
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   RecordingReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   // A ratio is printed only when both of its cases recorded a positive time, so a case that did
   // not run leaves its line out.
   for (const Ratio& ratio : ratios) {
      const double library = reporter.SecondsOf(ratio.library);
      const double baseline = reporter.SecondsOf(ratio.baseline);
      if (library > 0 && baseline > 0) {
         std::printf("RATIO %s=%.2f\n", ratio.name.c_str(), library / baseline);
      }
   }
   return 0;
}

} // namespace Bench
