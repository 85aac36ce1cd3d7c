/*
 * Checks FormatString by comparing its output with literal text, conversion by conversion, and
 * then at its limits, the end of the buffer and the cap on widths. The tables go through a helper
 * that also checks the returned count against the text; the tests of the buffer end and of the
 * number field call FormatString directly, with buffers of a chosen size.
 */
#include <string>
#include <vector>

#include "firmware/format.h"
#include "tests/support/sim_test.h"

namespace {

template <typename... Args>
std::string F(const char *format, Args... args) {
  CHAR8 buffer[512];
  const UINTN n = FormatString(buffer, sizeof buffer, format, args...);
  EXPECT_EQ(n, std::string(buffer).size() + 1) << "returns characters written plus one";
  return buffer;
}

TEST(TextFormat, NumbersTable) {
  // For numbers a width also cuts: 0x1234 at width 2 keeps its last two digits.
  EXPECT_EQ(F("%02x", 0x1234u), "34");
  EXPECT_EQ(F("%08X", 0xBEEFu), "0000BEEF");
  EXPECT_EQ(F("%8x", 0xBEEFu), "    beef");
  EXPECT_EQ(F("%-8x|", 0xBEEFu), "beef|");
  EXPECT_EQ(F("%x", 0u), "0");
  EXPECT_EQ(F("%X", 0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(F("%llx", 0x123456789ULL), "123456789");
  EXPECT_EQ(F("%lx", 0xFEDCBA9876543210ULL), "fedcba9876543210");
  EXPECT_EQ(F("%016llX", 0x1ULL), "0000000000000001");
  EXPECT_EQ(F("%d", -5), "-5");
  EXPECT_EQ(F("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(F("%ld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(F("%,d", 1234567), "1,234,567");
  EXPECT_EQ(F("%,d", 123), "123");
  EXPECT_EQ(F("%,d", -1000), "-1,000");
  EXPECT_EQ(F("%,lld", 1000000000000LL), "1,000,000,000,000");
  EXPECT_EQ(F("%3d", 12345), "345") << "a small width keeps the rightmost digits";
  EXPECT_EQ(F("%5d|", 12), "12|") << "decimals are never filled";
  EXPECT_EQ(F("%+ d", 7), "7");
  EXPECT_EQ(F("%*x", 6, 0xABu), "    ab");
  EXPECT_EQ(F("%d %x %d", 1, 0x2u, 3), "1 2 3") << "arguments stay in step";
  // 5000000000 is 0x12A05F200, so a formatter that took one slot for it would print the upper
  // half, 1, where 9 is due.
  EXPECT_EQ(F("%lld %d", 5000000000LL, 9), "5000000000 9") << "a 64-bit argument takes two slots";
}

TEST(TextFormat, TextTable) {
  EXPECT_EQ(F("%5s|", "ab"), "ab   |");
  EXPECT_EQ(F("%a", "ascii"), "ascii");
  // Text, unlike a number, is not cut to its width.
  EXPECT_EQ(F("%1s", "longer"), "longer");
  EXPECT_EQ(F("%s", static_cast<const char *>(nullptr)), "<null string>");
  EXPECT_EQ(F("%S", u"w\u0141de"), "wAde");
  EXPECT_EQ(F("%4S|", u"w"), "w   |");
  EXPECT_EQ(F("%S", static_cast<const char16_t *>(nullptr)), "<null string>");
  // 0x14B is cut to its low byte 0x4B, 'K'.
  EXPECT_EQ(F("%c%c", 'o', 0x14Bu), "oK");
  EXPECT_EQ(F("100%%"), "100%");
  EXPECT_EQ(F("%q"), "q");
  EXPECT_EQ(F("end%"), "end");
}

// Widths are held to 300 columns however they are given, so a text is filled to 300 at
// most and a huge width costs no more than a small one.
TEST(TextFormat, WidthsStopAtThreeHundred) {
  const std::string filled = "a" + std::string(299, ' ') + "|";
  EXPECT_EQ(F("%*s|", 100000u, "a"), filled);
  EXPECT_EQ(F("%*s|", 0xFFFFFFFFu, "a"), filled);
  EXPECT_EQ(F("%400s|", "a"), filled);
  EXPECT_EQ(F("%*S|", 301u, u"a"), filled);
  // Two digits after 298 spaces make up the 300 columns.
  EXPECT_EQ(F("%*x", 0x80000000u, 0xABu), std::string(298, ' ') + "ab");
  EXPECT_EQ(F("%300s|", "a"), filled) << "300 itself is honoured";
}

TEST(TextFormat, StopsAtTheBufferEnd) {
  CHAR8 buffer[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(FormatString(buffer, 4, "abcdef"), 4u);
  EXPECT_EQ(std::string(buffer), "abc");
  CHAR8 one[1] = {'Z'};
  EXPECT_EQ(FormatString(one, 1, "%d", 12345), 1u);
  EXPECT_EQ(one[0], 0);
  CHAR8 small[6];
  // The width asks for 300 columns, but the buffer has room for five spaces and the NUL.
  FormatString(small, sizeof small, "%300x", 1u);
  EXPECT_EQ(std::string(small), "     ");
}

TEST(TextFormat, HugeWidthsStayInsideTheNumberField) {
  // Far larger than the capped output, so that the width cap and not the buffer end decides the
  // count: 300 digits and the NUL make 301.
  std::vector<CHAR8> buffer(2000, 'Z');
  const UINTN n = FormatString(buffer.data(), buffer.size(), "%0999x", 0xAu);
  EXPECT_EQ(n, 301u) << "widths are capped at 300";
  EXPECT_EQ(buffer[299], 'a');
  EXPECT_EQ(buffer[0], '0');
  const UINTN d = FormatString(buffer.data(), buffer.size(), "%,999ld", INT64_MAX);
  EXPECT_EQ(std::string(buffer.data()), "9,223,372,036,854,775,807");
  // 19 digits, 6 commas and the NUL; the width adds no filling to a decimal.
  EXPECT_EQ(d, 26u);
}

}  // namespace
