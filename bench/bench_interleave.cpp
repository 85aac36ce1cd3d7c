#include "bench/bench_interleave.h"

#include <array>
#include <cstdlib>
#include <utility>

namespace {

constexpr int REPETITIONS = 11;
constexpr size_t MAX_GROUPS = 24;
constexpr size_t MAX_VARIANTS = 4;

struct Group {
  std::vector<InterleavedVariant> variants;
  std::vector<BenchStats> stats;  // empty until measured
};

std::vector<Group> &Groups() {
  static std::vector<Group> groups;
  return groups;
}

template <size_t G, size_t V>
void Report(benchmark::State &state) {
  Group &group = Groups()[G];
  if (group.stats.empty()) {
    std::vector<std::function<void()>> runs;
    for (auto &v : group.variants) runs.push_back(v.run);
    group.stats = MeasureInterleaved(runs, REPETITIONS);
  }
  const InterleavedVariant &variant = group.variants[V];
  for (auto _ : state) variant.run();
  const BenchStats &s = group.stats[V];
  state.counters[variant.items ? "items_per_second" : "bytes_per_second"] = variant.work / s.median;
  state.counters["spread"] = 100 * (s.high - s.low) / s.median;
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

void RegisterInterleaved(const std::string &group, std::vector<InterleavedVariant> variants) {
  const size_t g = Groups().size();
  if (g >= MAX_GROUPS || variants.size() > MAX_VARIANTS) std::abort();  // raise the limits above
  for (size_t v = 0; v < variants.size(); ++v) RegisterPair(group, variants[v].name, REPORTS[g][v]);
  Groups().push_back({std::move(variants), {}});
}
