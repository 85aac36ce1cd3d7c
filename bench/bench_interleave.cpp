/*
 * Registration stores each group of variants and hands RegisterPair one plain function per
 * variant. The first of a group's functions to run measures all its variants in alternating order
 * and caches the statistics; the others report from that cache. Groups must be registered before
 * the benchmarks run, because adding one may move the stored groups.
 */
#include "bench/bench_interleave.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace {

constexpr int REPETITIONS = 21;
constexpr size_t MAX_GROUPS = 24;
constexpr size_t MAX_VARIANTS = 6;

// stats runs parallel to variants, with the same index in both.
struct Group {
  std::vector<InterleavedVariant> variants;
  std::vector<BenchStats> stats;  // empty until measured
};

std::vector<Group> &Groups() {
  static std::vector<Group> groups;
  return groups;
}

// One body for every (group, variant) pair; the templates below only bind the pair, so
// the table of 144 entry points costs little to compile.
void ReportPair(benchmark::State &state, size_t g, size_t v) {
  Group &group = Groups()[g];
  if (group.stats.empty()) {
    std::vector<std::function<double()>> samplers;
    for (auto &v : group.variants) {
      if (v.selfTimed) {
        samplers.push_back(v.selfTimed);
      } else {
        samplers.push_back([run = v.run]() mutable { return TimeOnce(run); });
      }
    }
    group.stats = MeasureInterleaved(samplers, REPETITIONS);
  }
  const InterleavedVariant &variant = group.variants[v];
  // Satisfies Google Benchmark's own timing; the counters below use the interleaved samples
  // instead.
  for (auto _ : state) variant.run();
  const BenchStats &s = group.stats[v];
  state.counters[variant.items ? "items_per_second" : "bytes_per_second"] = variant.work / s.median;
  // With samples from 1.9 to 2.3 ms and a median of 2.0 ms, the spread is 20.
  state.counters["spread"] = 100 * (s.high - s.low) / s.median;
}

// ReportFn is a plain pointer and cannot capture, so the indices are template arguments.
template <size_t G, size_t V>
void Report(benchmark::State &state) {
  ReportPair(state, G, V);
}

using ReportFn = void (*)(benchmark::State &);

template <size_t G, size_t... V>
constexpr std::array<ReportFn, MAX_VARIANTS> Row(std::index_sequence<V...>) {
  return {Report<G, V>...};
}

template <size_t... G>
constexpr std::array<std::array<ReportFn, MAX_VARIANTS>, MAX_GROUPS> Table(std::index_sequence<G...>) {
  return {Row<G>(std::make_index_sequence<MAX_VARIANTS>())...};
}

constexpr auto REPORTS = Table(std::make_index_sequence<MAX_GROUPS>());

}  // namespace

std::vector<BenchStats> MeasureInterleaved(std::vector<std::function<double()>> &samplers, int reps) {
  // Warm-up; the returned times are dropped.
  for (auto &f : samplers) f();
  std::vector<std::vector<double>> samples(samplers.size());
  for (int r = 0; r < reps; ++r) {
    for (size_t k = 0; k < samplers.size(); ++k) {
      // Three samplers run 0, 1, 2 and then 2, 1, 0; storing by i keeps results in the given
      // order.
      const size_t i = r % 2 ? samplers.size() - 1 - k : k;
      samples[i].push_back(samplers[i]());
    }
  }
  std::vector<BenchStats> stats;
  for (auto &s : samples) stats.push_back(StatsOf(s));
  return stats;
}

void RegisterInterleaved(const std::string &group, std::vector<InterleavedVariant> variants) {
  const size_t g = Groups().size();
  if (g >= MAX_GROUPS || variants.size() > MAX_VARIANTS) std::abort();  // raise the limits above
  for (size_t v = 0; v < variants.size(); ++v) RegisterPair(group, variants[v].name, REPORTS[g][v]);
  // Must come last: the loop still reads the names, and g is this entry's index.
  Groups().push_back({std::move(variants), {}});
}
