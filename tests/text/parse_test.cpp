/*
 * Checks the parsers for decimal numbers, hexadecimal numbers and UUID strings against inputs with
 * known results. The numeric ones skip leading blanks, stop at the first character that does not
 * fit and wrap on overflow; the UUID one insists on the length and the dashes but not on the
 * digits.
 */
#include <string>

#include "firmware/text.h"
#include "tests/support/sim_test.h"

namespace {

struct DecimalCase {
  const char *text;
  INT64 value64;
  INT32 value32;
};

TEST(TextParse, DecimalTable) {
  // 2147483648 is 0x80000000, which is INT32_MIN in 32 bits; 18446744073709551617 is 2^64 + 1,
  // which leaves 1.
  const DecimalCase cases[] = {
      {"42", 42, 42},
      {"  \t\r\n-17x", -17, -17},
      {"+8", 8, 8},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"2147483648", 2147483648LL, INT32_MIN},  // 32-bit overflow wraps
      {"18446744073709551617", 1, 1},           // 64-bit overflow wraps
      {"12 34", 12, 12},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ParseDecimal64(c.text), c.value64) << c.text;
    EXPECT_EQ(ParseDecimal32(c.text), c.value32) << c.text;
  }
}

struct HexCase {
  const char *text;
  UINT64 value;
  size_t stop;  // offset of the returned pointer
};

TEST(TextParse, HexTable) {
  // The stop offset counts blanks and prefix too: "  0XabCD" gives 2 + 2 + 4 = 8.
  const HexCase cases[] = {
      {"0x1F:rest", 0x1F, 4},
      {"  0XabCD", 0xABCD, 8},
      {"ff", 0xFF, 2},
      {"0x", 0, 2},
      {"zz", 0, 0},
      {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull, 18},
      {"10000000000000001", 1, 17},  // wraps past 64 bits
  };
  for (const auto &c : cases) {
    // Preset so that the 0 expected for "zz" has to be written by the parser.
    UINT64 value = 0xDEAD;
    const CHAR8 *end = ParseHex64(c.text, &value);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
  }
}

TEST(TextParse, UuidTable) {
  UINT8 uuid[16];
  ASSERT_TRUE(ParseUuidString("00112233-4455-6677-8899-AABBCCDDEEFF", uuid));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(uuid[i], i * 0x11) << i;
  ASSERT_TRUE(ParseUuidString("0g112233-4455-6677-8899-aabbccddeeff", uuid));
  EXPECT_EQ(uuid[0], 0x00) << "a non-hex character counts as 0";
  EXPECT_EQ(uuid[15], 0xFF);
  const char *bad[] = {
      "00112233x4455-6677-8899-AABBCCDDEEFF",   // no '-' at 8
      "00112233-4455-6677-8899-AABBCCDDEEF",    // 35 characters
      "00112233-4455-6677-8899-AABBCCDDEEFF0",  // 37 characters
      "00112233-4455-6677-8899+AABBCCDDEEFF",  "",
  };
  for (const char *text : bad) EXPECT_FALSE(ParseUuidString(text, uuid)) << text;
}

}  // namespace
