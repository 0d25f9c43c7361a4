#pragma once
// Runs the registered benchmarks and prints, last, "RATIO <name>=<library time / baseline time>".

#include <string>
#include <utility>
#include <vector>

namespace Bench {

struct Ratio {
   std::string name;     // printed as RATIO <name>=...
   std::string library;  // benchmark name of the library case
   std::string baseline; // benchmark name of the baseline case
};

// Call from main; returns the process exit code.
int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios);

} // namespace Bench
