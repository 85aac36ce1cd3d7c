/*
 * Exercises the firmware's memory and string routines on small literal inputs, and the block copy
 * against a byte loop worked out in the test itself. Comparisons are held to unsigned byte order
 * and the bounded copy to its exact limit. The duplicate test runs on the SimTest fixture, as it
 * allocates pool memory and reads the live allocation count.
 */
#include <string>

#include "firmware/memory.h"
#include "firmware/text.h"
#include "tests/support/sim_test.h"

namespace {

// Reduces a result to -1, 0 or 1, so the folded table fixes the order of two strings and not the
// size of the difference.
int Sign(INTN v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(TextString, MemoryPrimitives) {
  UINT8 a[4] = {1, 2, 0x80, 4}, b[4] = {1, 2, 0x7F, 4};
  EXPECT_EQ(MemCompare(a, b, 4), 1) << "bytes compare unsigned";
  EXPECT_EQ(MemCompare(b, a, 4), -1);
  EXPECT_EQ(MemCompare(a, b, 2), 0);
  UINT8 c[4];
  EXPECT_EQ(MemCopy(c, a, 4), c);
  EXPECT_EQ(MemCompare(c, a, 4), 0);
  MemFill(c, 0xEE, 3);
  EXPECT_EQ(c[2], 0xEE);
  EXPECT_EQ(c[3], 4);
}

// MemCopy moves whole words where it can; every length, alignment and overlap must still
// give what a forward copy of one byte at a time gives (for a destination above an
// overlapping source that is the source's first bytes repeated, which memmove does not do).
TEST(TextString, MemCopyMatchesAForwardByteCopy) {
  // The furthest byte touched is 40 + 120 + 100 = 260 and the lowest is 40 - 40 = 0, so the shifts
  // and lengths below stay inside 320.
  constexpr UINTN kSize = 320;
  for (UINTN n : {0u, 1u, 7u, 15u, 16u, 17u, 31u, 64u, 100u}) {
    for (INTN shift : {-40, -17, -4, -1, 1, 3, 8, 16, 17, 40, 120}) {
      UINT8 buffer[kSize], expected[kSize];
      // 7 is odd, so the pattern repeats only after 256 bytes and a byte taken from a nearby wrong
      // place shows up.
      for (UINTN i = 0; i < kSize; ++i) buffer[i] = expected[i] = static_cast<UINT8>(i * 7 + 1);
      const UINTN from = 40, to = static_cast<UINTN>(static_cast<INTN>(from) + shift);
      // With shift 1 and n 7, byte 40 is carried forward into bytes 41 to 47.
      for (UINTN i = 0; i < n; ++i) expected[to + i] = expected[from + i];
      MemCopy(buffer + to, buffer + from, n);
      // Comparing the whole buffers also catches a write before or after the n bytes.
      EXPECT_EQ(std::string(buffer, buffer + kSize), std::string(expected, expected + kSize))
          << "n " << n << ", destination " << shift << " from the source";
    }
  }
}

struct CompareCase {
  const char *a, *b;
  UINTN n;
  int folded;
};

TEST(TextString, CompareFoldedTable) {
  const CompareCase cases[] = {
      {"Slide", "slide", 5, 0}, {"Slide", "slidE", 5, 0}, {"abc", "abd", 2, 0},
      {"abc", "abd", 3, -1},    {"ab", "abc", 5, -1},     {"ab", "ab", 5, 0},
      {"x", "y", 0, 0},         {"[", "{", 1, 0},  // 0x5B and 0x7B differ only in bit 0x20
  };
  for (const auto &c : cases) EXPECT_EQ(Sign(StrCompareFolded(c.a, c.b, c.n)), c.folded) << c.a << " " << c.b;
}

TEST(TextString, CompareAndFind) {
  EXPECT_EQ(StrCompare("abc", "abc"), 0);
  EXPECT_LT(StrCompare("ab", "abc"), 0);
  EXPECT_GT(StrCompare("\x80", "a"), 0) << "unsigned";
  const CHAR8 *text = "-v debug=0x144 -v";
  EXPECT_EQ(StrFind(text, "-v"), text);
  EXPECT_EQ(StrFind(text, "debug"), text + 3);
  EXPECT_EQ(StrFind(text, "Debug"), nullptr);
  EXPECT_EQ(StrFind(text, ""), text);
  EXPECT_EQ(StrFind("", "a"), nullptr);
  EXPECT_EQ(StrFind("aab", "ab"), StrFind("aab", "a") + 1);
}

TEST(TextString, CopyAppendBounded) {
  CHAR8 buffer[16];
  StrCopy(buffer, "ab");
  StrAppend(buffer, "cd");
  EXPECT_EQ(std::string(buffer), "abcd");
  EXPECT_EQ(StrLength(buffer), 4u);
  CHAR8 bounded[8];
  MemFill(bounded, 'Z', sizeof bounded);
  StrCopyBounded(bounded, "abcdef", 3);
  // Exactly four bytes are read, as there is no terminator; the Z shows that the fourth was left
  // alone.
  EXPECT_EQ(std::string(bounded, 4), "abcZ") << "no NUL when n characters were copied";
  StrCopyBounded(bounded, "ab", 3);
  EXPECT_EQ(std::string(bounded), "ab");
  CHAR8 path[] = "a/b/c";
  StrReplaceChar(path, '/', '\\');
  EXPECT_EQ(std::string(path), "a\\b\\c");
  EXPECT_EQ(WideStrLength(u"wide"), 4u);
}

class TextDupTest : public SimTest {};

TEST_F(TextDupTest, DuplicateIsTrackedPoolMemory) {
  CHAR8 *copy = StrDup("kernel");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), "kernel");
  EXPECT_EQ(MemoryLiveCount(), 1u);
  PoolFree(copy);
  EXPECT_EQ(StrDup(nullptr), nullptr);
}

}  // namespace
