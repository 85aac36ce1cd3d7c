// What the benchmark files share: the decompression corpus and the pairing of each of our
// routines with the anchor it is compared against.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cpu_features_testing.h"

// An x86-64 image the size of a kernel cache, assembled from shared objects in /usr/lib.
const std::vector<uint8_t> &KernelSizedImage();

// Registers a benchmark under group/variant; the summary pairs "ours" with "anchor".
void RegisterPair(const std::string &group, const std::string &variant, void (*fn)(benchmark::State &));

// The ratio the group's "ours" row must reach against its anchor; 1.00x unless set.
void SetGoal(const std::string &group, double goal);

// Runs with only the given paths enabled, then returns to the detected ones.
struct PathScope {
  explicit PathScope(const CryptoPaths &paths) { CryptoPathsForce(paths); }
  ~PathScope() { CryptoPathsRedetect(); }
};

inline void SetBytes(benchmark::State &state, size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration));
}
