// Runs a test once on the table-driven path and once on the instruction path it names,
// the latter only when the host processor has the instructions (it says so when not).
#pragma once
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/cpu_features_testing.h"

enum class PathKind { Table, Hardware };

// This compiler's __builtin_cpu_supports has no name for the SHA extensions.
inline bool HostHasSha() {
  unsigned a, b, c, d;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1);
}

inline CryptoPaths HostCryptoPaths() {
  CryptoPaths p = {};
  __builtin_cpu_init();
  p.aesNi = __builtin_cpu_supports("aes");
  p.crc32cSse42 = __builtin_cpu_supports("sse4.2");
  p.crc32Clmul = __builtin_cpu_supports("pclmul");
  p.adler32Ssse3 = __builtin_cpu_supports("ssse3");
  // Reported only where the operating system has enabled the YMM state too.
  p.adler32Avx2 = __builtin_cpu_supports("avx2") && p.adler32Ssse3;
  p.sha256Ni = HostHasSha() && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  return p;
}

template <bool CryptoPaths::*Flag>
class PathTest : public ::testing::TestWithParam<PathKind> {
 protected:
  void SetUp() override {
    CryptoPaths forced = {};
    if (GetParam() == PathKind::Hardware) {
      if (!(HostCryptoPaths().*Flag)) {
        GTEST_SKIP() << "host processor lacks the instructions of this path; only the table path ran";
      }
      forced.*Flag = true;
    }
    CryptoPathsForce(forced);
  }
  void TearDown() override { CryptoPathsRedetect(); }
};

inline std::string PathName(const ::testing::TestParamInfo<PathKind> &info) {
  return info.param == PathKind::Table ? "Table" : "Hardware";
}

// Prefix is Crypto or Decompress, so that the usual test filters select these too.
#define INSTANTIATE_PATHS(Prefix, Suite) \
  INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::Values(PathKind::Table, PathKind::Hardware), PathName)

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string &text) {
  Bytes out;
  int nibbles = 0;
  uint8_t value = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;  // spaces group the digits
    value = static_cast<uint8_t>((value << 4) | v);
    if (++nibbles == 2) {
      out.push_back(value);
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}
