/*
 * Checks the readers of PE headers on a small image built in memory, once with both signatures
 * right and then with either one wrong, when the headers must not be found.
 */
#include <cstring>
#include <vector>

#include "firmware/pe_headers.h"
#include "tests/support/sim_test.h"

namespace {

std::vector<UINT8> MakePe(UINT32 ntOffset, UINT32 signature) {
  std::vector<UINT8> image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(&image[60], &ntOffset, 4);
  std::memcpy(&image[ntOffset], &signature, 4);
  UINT32 entry = 0x1234, size = 0x8000, checksum = 0xC0FFEE;
  // The signature and file header take 24 bytes, so the optional header starts at ntOffset + 24;
  // the entry point lies 16 bytes into it.
  std::memcpy(&image[ntOffset + 24 + 16], &entry, 4);
  std::memcpy(&image[ntOffset + 24 + 56], &size, 4);
  std::memcpy(&image[ntOffset + 24 + 64], &checksum, 4);
  return image;
}

TEST(TextPeHeaders, ReadsTheOptionalHeader) {
  auto image = MakePe(0x80, kPeSignature);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(FindPeHeaders(image.data())), image.data() + 0x80);
  EXPECT_EQ(GetPeImageSize(image.data()), 0x8000u);
  EXPECT_EQ(GetPeChecksum(image.data()), 0xC0FFEEu);
  // The entry offset comes back as an address, counted from the image's base.
  EXPECT_EQ(GetPeEntryPoint(image.data()), image.data() + 0x1234);
}

TEST(TextPeHeaders, RejectsWrongSignatures) {
  auto noPe = MakePe(0x80, 0x00014550);  // "PE\1\0"
  EXPECT_EQ(FindPeHeaders(noPe.data()), nullptr);
  EXPECT_EQ(GetPeImageSize(noPe.data()), 0u);
  EXPECT_EQ(GetPeEntryPoint(noPe.data()), nullptr);
  auto noMz = MakePe(0x80, kPeSignature);
  noMz[0] = 'X';
  EXPECT_EQ(FindPeHeaders(noMz.data()), nullptr);
  EXPECT_EQ(FindPeHeaders(nullptr), nullptr);
}

}  // namespace
