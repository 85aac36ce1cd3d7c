// Our routine and its anchor measured in turns, so that a change in the machine's load falls
// on both alike, and each variant reported as the median of its samples.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_repeat.h"
#include "bench/bench_support.h"

// Each sampler runs its routine once and returns the seconds it took. One warm-up call each,
// then reps rounds of one call each, the order reversed every other round. One result per
// sampler, in the order given.
std::vector<BenchStats> MeasureInterleaved(std::vector<std::function<double()>> &samplers, int reps);

struct InterleavedVariant {
  std::string name;           // "ours", "ours, table path", "anchor: ..."
  std::function<void()> run;  // one sample's work
  double work;                // bytes (or items) one call of run handles
  bool items = false;         // work counts items rather than bytes
  // When set, a sample is what this returns (seconds of one run, timed by the routine
  // itself, as a helper process does) instead of run timed from here.
  std::function<double()> selfTimed = nullptr;
};

// Registers the variants of one group with RegisterPair. The first of them to run measures
// all of them interleaved; each then reports work / median as its rate and the range of
// its samples as "spread" (percent of the median). Google Benchmark's own columns time the
// variant alone, as before.
void RegisterInterleaved(const std::string &group, std::vector<InterleavedVariant> variants);
