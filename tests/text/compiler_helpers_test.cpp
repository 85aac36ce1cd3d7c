// The compiler runtime of the firmware image, checked against the host compiler's own
// 64-bit arithmetic on a table of edge values and a deterministic pseudo-random sweep.
#include <cstring>
#include <random>
#include <vector>

#include "firmware/compiler_helpers.h"
#include "tests/support/sim_test.h"

namespace {

using Shift = void (*)();

// Calls a register-convention shift helper: value in EDX:EAX, count in CL.
unsigned long long CallShift(Shift helper, unsigned long long value, unsigned count) {
  unsigned lo = static_cast<unsigned>(value), hi = static_cast<unsigned>(value >> 32);
  // EAX and EDX go in as the value and come back as the result; ECX is listed as changed too, so a
  // helper may overwrite the count. With all three taken, the compiler has to put the helper's
  // address in another register.
  __asm__ volatile("call *%[f]" : "+a"(lo), "+d"(hi), "+c"(count) : [f] "r"(helper) : "memory", "cc");
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

// Gathered around the places where a 64-bit value splits into 32-bit halves and where the sign bit
// turns on.
const std::vector<unsigned long long> kEdges = {0,
                                                1,
                                                2,
                                                3,
                                                7,
                                                0x7FFFFFFF,
                                                0x80000000,
                                                0xFFFFFFFF,
                                                0x100000000ULL,
                                                0x123456789ABCDEFULL,
                                                0x7FFFFFFFFFFFFFFFULL,
                                                0x8000000000000000ULL,
                                                0xFFFFFFFFFFFFFFFFULL};

TEST(CompilerHelpers, UnsignedDivisionMatchesTheCompiler) {
  std::mt19937_64 rng(42);
  std::vector<unsigned long long> values = kEdges;
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (size_t i = 0; i < values.size(); ++i) {
    // With 2013 values and a step of 7, which shares no factor with 2013, each value is picked as
    // divisor exactly once; i = 0 pairs 0 with values[3], which is 3.
    const unsigned long long a = values[i], b = values[(i * 7 + 3) % values.size()];
    if (!b) continue;
    unsigned long long r = 0;
    ASSERT_EQ(HelperUDivMod64(a, b, &r), a / b) << a << " / " << b;
    ASSERT_EQ(r, a % b) << a << " % " << b;
  }
  unsigned long long r = 0;
  // Division by zero, skipped above because the host's own would be undefined, gives all ones and
  // leaves the dividend as the remainder.
  EXPECT_EQ(HelperUDivMod64(5, 0, &r), ~0ULL);
  EXPECT_EQ(r, 5u);
}

TEST(CompilerHelpers, SignedDivisionTruncatesTowardZero) {
  // INT64_MIN is not paired with -1: that quotient, 2^63, does not fit and the host's division
  // would be undefined. -7 / 2 is -3 with remainder -1.
  const long long cases[][2] = {{7, 2},          {-7, 2},        {7, -2},
                                {-7, -2},        {INT64_MIN, 1}, {INT64_MIN, 3},
                                {INT64_MAX, -1}, {-1, 5},        {123456789012345LL, -97}};
  for (const auto &c : cases) {
    EXPECT_EQ(HelperSDiv64(c[0], c[1]), c[0] / c[1]) << c[0] << " / " << c[1];
    EXPECT_EQ(HelperSRem64(c[0], c[1]), c[0] % c[1]) << c[0] << " % " << c[1];
  }
}

TEST(CompilerHelpers, ShiftsCoverEveryCount) {
  for (unsigned long long v : kEdges) {
    for (unsigned count = 0; count < 70; ++count) {
      // C++ leaves shifts by 64 or more undefined, so the results for 64 to 69 are spelled out: 0
      // for the logical shifts, copies of the sign bit for the arithmetic one.
      const unsigned long long shl = count < 64 ? v << count : 0;
      const unsigned long long shr = count < 64 ? v >> count : 0;
      const long long sar = count < 64 ? static_cast<long long>(v) >> count : static_cast<long long>(v) >> 63;
      ASSERT_EQ(CallShift(HelperAllShl, v, count), shl) << v << " << " << count;
      ASSERT_EQ(CallShift(HelperAullShr, v, count), shr) << v << " >> " << count;
      ASSERT_EQ(CallShift(HelperAllShr, v, count), static_cast<unsigned long long>(sar)) << v << " sar " << count;
    }
  }
}

TEST(CompilerHelpers, MemoryRoutines) {
  std::vector<UINT8> a(64), b(64);
  for (int i = 0; i < 64; ++i) a[i] = static_cast<UINT8>(i * 3);
  HelperMemcpy(b.data(), a.data(), 64);
  EXPECT_EQ(a, b);
  HelperMemset(b.data() + 10, 0x5A, 5);
  EXPECT_EQ(b[9], a[9]);
  EXPECT_EQ(b[10], 0x5A);
  EXPECT_EQ(b[14], 0x5A);
  EXPECT_EQ(b[15], a[15]);
  // The first difference is at index 10, 0x5A against 30, so the result is positive; the 10 bytes
  // before it are still equal.
  EXPECT_GT(HelperMemcmp(b.data(), a.data(), 64), 0);
  EXPECT_EQ(HelperMemcmp(b.data(), a.data(), 10), 0);

  // Overlapping moves in both directions.
  std::vector<UINT8> up(a), expectUp(a);
  // Source 0 to 39 and target 5 to 44 overlap, so a plain forward copy would overwrite bytes 5 and
  // up before reading them. The second move, downwards, is the one a backward copy would spoil.
  HelperMemmove(up.data() + 5, up.data(), 40);
  std::memmove(expectUp.data() + 5, expectUp.data(), 40);
  EXPECT_EQ(up, expectUp);
  std::vector<UINT8> down(a), expectDown(a);
  HelperMemmove(down.data(), down.data() + 5, 40);
  std::memmove(expectDown.data(), expectDown.data() + 5, 40);
  EXPECT_EQ(down, expectDown);
  // The direction flag is clear again afterwards (the ABI requires it).
  unsigned flags = 0;
  __asm__ volatile("pushf; pop %0" : "=r"(flags));
  EXPECT_EQ(flags & 0x400u, 0u);
}

}  // namespace
