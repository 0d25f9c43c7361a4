#include "ratioReporter.h"

#include <benchmark/benchmark.h>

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
            _seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   double SecondsOf(const std::string& name) const
   {
      auto it = _seconds.find(name);
      return it != _seconds.end() ? it->second : 0.0;
   }

private:
   std::map<std::string, double> _seconds;
};

} // namespace

int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios)
{
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   RecordingReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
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
