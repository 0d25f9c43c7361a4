#pragma once
// Runs the registered benchmarks and prints, last, "RATIO <name>=<library time / baseline time>".

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Bench {

struct Ratio {
   std::string name;     // printed as RATIO <name>=...
   std::string library;  // benchmark name of the library case
   std::string baseline; // benchmark name of the baseline case
};

// One round of a case: a benchmark name, the work of one round and how many items it handles.
struct Round {
   std::string name;
   std::function<void()> work;
   int64_t items = 1;
};

// Registers `rounds` runs of each case (each at least a quarter second), library and baseline alternating, so that load from
// outside the process falls on both alike; a ratio over these cases compares the medians of the rounds.
void RegisterInterleaved(const Round& library, const Round& baseline, int rounds = 11);

// Call from main; returns the process exit code. A case run more than once counts with its median time.
int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios);

} // namespace Bench
