/*
 * Checks the conversions between UTF-16, UTF-8 and single-byte text, first into buffers of a given
 * size and then into allocated ones. Tables pair an input and a buffer size with the status and
 * with what the buffer must hold, also after a failure: the part that fitted, then a NUL. The
 * allocating tests run on a fresh simulated firmware, because they count live records and make
 * allocations fail.
 */
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "firmware/text.h"
#include "tests/support/sim_test.h"

namespace {

// The casts to UINT8 matter where CHAR8 is signed: 0xC3 would otherwise be negative and its
// shifted value would index before the digit table.
std::string Hex(const CHAR8 *p, size_t n) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += d[(static_cast<UINT8>(p[i]) >> 4)];
    out += d[static_cast<UINT8>(p[i]) & 15];
  }
  return out;
}

struct Utf16Case {
  std::u16string input;
  size_t bufferSize;
  EFI_STATUS status;
  std::string bytes;  // hex of what is in the buffer before the first NUL
};

TEST(TextConversion, Utf16ToUtf8Table) {
  // The size includes the NUL: "-v" needs 3 bytes, and with 2 only "-" is kept.
  const std::vector<Utf16Case> cases = {
      {u"\u00E9", 8, EFI_SUCCESS, "C3 A9"},           {u"\u0410", 8, EFI_SUCCESS, "D0 90"},
      {u"\u20AC", 8, EFI_SUCCESS, "E2 82 AC"},        {u"-v", 3, EFI_SUCCESS, "2D 76"},
      {u"-v", 2, EFI_BUFFER_TOO_SMALL, "2D"},          // one byte a unit is not enough room for the NUL
      {u"a\u20AC", 3, EFI_BUFFER_TOO_SMALL, "61 E2"},  // the cut sequence stays as far as it fitted
      {u"\u00E9", 2, EFI_BUFFER_TOO_SMALL, "C3"},     {u"", 1, EFI_SUCCESS, ""},
  };
  for (const auto &c : cases) {
    // Filled with 'Z' so that a NUL found below was written by the conversion. The search is
    // bounded by the buffer size, so a missing NUL gives npos.
    std::vector<CHAR8> buffer(c.bufferSize, 'Z');
    EXPECT_EQ(Utf16ToUtf8(c.input.data(), c.input.size(), buffer.data(), buffer.size()), c.status) << c.bytes;
    const size_t len = std::string(buffer.data(), buffer.size()).find('\0');
    ASSERT_NE(len, std::string::npos) << "buffer must stay NUL-terminated";
    EXPECT_EQ(Hex(buffer.data(), len), c.bytes);
  }
}

TEST(TextConversion, Utf16ToUtf8CountsEmbeddedNuls) {
  const char16_t wide[] = {u'a', 0, u'b'};
  CHAR8 buffer[8];
  ASSERT_EQ(Utf16ToUtf8(wide, 3, buffer, sizeof buffer), EFI_SUCCESS);
  EXPECT_EQ(Hex(buffer, 4), "61 00 62 00");
}

TEST(TextConversion, Utf16ToNarrowTakesLowBytes) {
  // 0x0141 keeps its low byte 0x41, 'A'. Four bytes hold three characters and the NUL, so the last
  // of "ABCD" is dropped.
  CHAR8 buffer[4];
  EXPECT_EQ(Utf16ToNarrow(u"\u0141BC", 3, buffer, sizeof buffer), EFI_SUCCESS);
  EXPECT_EQ(Hex(buffer, 3), "41 42 43");
  EXPECT_EQ(Utf16ToNarrow(u"ABCD", 4, buffer, sizeof buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(buffer), "ABC");
}

struct Utf8Case {
  std::string input;
  size_t capacity;
  EFI_STATUS status;
  std::u16string units;
};

TEST(TextConversion, Utf8ToUtf16Table) {
  // Worked out, C3 29 gives (3 << 6) | 0x29 = 0xE9, and F0 9F 98 gives (0 << 12) | (0x1F << 6) |
  // 0x18 = 0x7D8. Capacities count UTF-16 units, the NUL included.
  const std::vector<Utf8Case> cases = {
      {"\xD0\x90", 4, EFI_SUCCESS, u"\u0410"},     {"\xE2\x82\xAC", 4, EFI_SUCCESS, u"\u20AC"},
      {"ab\xE2", 8, EFI_BAD_BUFFER_SIZE, u"ab"},  // a sequence cut by the end of the input
      {"\xC3", 8, EFI_BAD_BUFFER_SIZE, u""},       {"abc", 3, EFI_BUFFER_TOO_SMALL, u"ab"},
      {"\xC3\x29", 4, EFI_SUCCESS, u"\u00E9"},      // continuation bytes taken as they are
      {"\xF0\x9F\x98", 4, EFI_SUCCESS, u"\u07D8"},  // 0xF0 and up decode as a three-byte lead
  };
  for (const auto &c : cases) {
    std::vector<CHAR16> wide(c.capacity, u'Z');
    EXPECT_EQ(Utf8ToUtf16(c.input.data(), c.input.size(), wide.data(), wide.size()), c.status) << c.input;
    std::u16string got(wide.data());
    EXPECT_EQ(got, c.units) << c.input;
  }
}

TEST(TextConversion, Utf8ToUtf16DoesNotStopAtNul) {
  CHAR16 wide[4];
  ASSERT_EQ(Utf8ToUtf16("a\0b", 3, wide, 4), EFI_SUCCESS);
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0);
  EXPECT_EQ(wide[2], u'b');
  EXPECT_EQ(wide[3], 0);
}

class TextAllocTest : public SimTest {};

TEST_F(TextAllocTest, AllocatingConversionsRoundTrip) {
  // A length of -1 means that the text runs to its NUL.
  CHAR8 *utf8 = Utf16ToUtf8Alloc(u"caf\u00E9 \u20AC", static_cast<UINTN>(-1));
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(std::string(utf8), "caf\xC3\xA9 \xE2\x82\xAC");
  CHAR16 *wide = Utf8ToUtf16Alloc(utf8, StrLength(utf8));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"caf\u00E9 \u20AC");
  PoolFree(utf8);
  PoolFree(wide);
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

TEST_F(TextAllocTest, AllocatingConversionFailuresFreeTheirBuffer) {
  EXPECT_EQ(Utf8ToUtf16Alloc("x\xE2", 2), nullptr);
  EXPECT_EQ(MemoryLiveCount(), 0u);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(Utf16ToUtf8Alloc(u"abc", 3), nullptr);
  EXPECT_EQ(StrDup("abc"), nullptr);
  simfw::FailAllocationsAfter(-1);
  // Allocations work again here, so the null result comes from the null input.
  EXPECT_EQ(Utf16ToUtf8Alloc(nullptr, 3), nullptr);
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

}  // namespace
