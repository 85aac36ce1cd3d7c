// Our routine and its anchor measured in turns, so that a change in the machine's load falls
// on both alike, and each variant reported as the median of its samples.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_repeat.h"
#include "bench/bench_support.h"

// One warm-up call each, then reps rounds of one timed call each, the order reversed every
// other round. One result per routine, in the order given.
template <class F>
std::vector<BenchStats> MeasureInterleaved(std::vector<F> &routines, int reps) {
  for (F &f : routines) f();
  std::vector<std::vector<double>> samples(routines.size());
  for (int r = 0; r < reps; ++r) {
    for (size_t k = 0; k < routines.size(); ++k) {
      const size_t i = r % 2 ? routines.size() - 1 - k : k;
      samples[i].push_back(TimeOnce(routines[i]));
    }
  }
  std::vector<BenchStats> stats;
  for (auto &s : samples) stats.push_back(StatsOf(s));
  return stats;
}

struct InterleavedVariant {
  std::string name;           // "ours", "ours, table path", "anchor: ..."
  std::function<void()> run;  // one sample's work
  double work;                // bytes (or items) one call of run handles
  bool items = false;         // work counts items rather than bytes
};

// Registers the variants of one group with RegisterPair. The first of them to run measures
// all of them interleaved; each then reports work / median as its rate and the range of
// its samples as "spread" (percent of the median). Google Benchmark's own columns time the
// variant alone, as before.
void RegisterInterleaved(const std::string &group, std::vector<InterleavedVariant> variants);
