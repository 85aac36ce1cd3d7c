// Repeated timing for a machine other jobs share: one sample is noise, the median of several
// with their range is a figure one can compare.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

struct BenchStats {
  double median;  // seconds per call of the measured function
  double low;     // the fastest and slowest samples, for the spread
  double high;
};

// The median and range of samples in seconds; zeros when there are none.
inline BenchStats StatsOf(std::vector<double> seconds) {
  if (seconds.empty()) return {0, 0, 0};
  std::sort(seconds.begin(), seconds.end());
  const size_t n = seconds.size();
  const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  return {median, seconds.front(), seconds.back()};
}

// Seconds one call of f takes.
template <class F>
double TimeOnce(F &f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One warm-up call, then reps timed calls.
template <class F>
BenchStats MeasureRepeated(F f, int reps) {
  f();
  std::vector<double> samples;
  for (int i = 0; i < reps; ++i) samples.push_back(TimeOnce(f));
  return StatsOf(samples);
}
