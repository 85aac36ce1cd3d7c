// XTS decryption of arbitrary lengths, in place or not: reads and writes stay in
// exact-size buffers, short units are refused untouched, and the table and instruction
// paths give the same plaintext.
#include <cstdint>
#include <cstring>
#include <memory>

#include "arch/cpu_features_testing.h"
#include "crypto/xts.h"

// Splits the input into a control byte, 64 key bytes, a 16-byte tweak and the ciphertext. The same
// unit is decrypted with aesNi off and, where the host has AES, again with it on. Each pass copies
// the ciphertext afresh, because an in-place run overwrites it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t HEADER = 1 + 64 + 16;
  if (size < HEADER) return 0;
  const bool inPlace = data[0] & 2;
  // The bits above the lowest two pick 16, 24 or 32: 0x04 gives 16 + 8 * 1 = 24. The second key
  // starts at keys + 32 whatever the length.
  const uint32_t keyLength = 16 + 8 * ((data[0] >> 2) % 3);
  const uint8_t *keys = data + 1, *tweak = data + 1 + 64;
  const uint8_t *cipherBytes = data + HEADER;
  const size_t length = size - HEADER;

  std::unique_ptr<uint8_t[]> plain[2];
  const bool hostHasAes = __builtin_cpu_supports("aes");
  for (int path = 0; path < (hostHasAes ? 2 : 1); ++path) {
    CryptoPaths paths = {};
    paths.aesNi = path == 1;
    CryptoPathsForce(paths);
    std::unique_ptr<uint8_t[]> cipher(new uint8_t[length ? length : 1]), out(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(cipher.get(), cipherBytes, length);
    std::memset(out.get(), 0xEE, length ? length : 1);
    XtsContext context;
    if (XtsSetKeys(keys, keys + 32, keyLength, &context) != 0) __builtin_trap();
    uint8_t *target = inPlace ? cipher.get() : out.get();
    const uint32_t status = XtsDecryptUnit(cipher.get(), length, target, tweak, &context);
    XtsClear(&context);
    // A refused target must still hold the ciphertext in place, or the 0xEE fill otherwise. The
    // return comes before plain[] is filled, so the final comparison never sees null buffers.
    if (length < 16) {
      if (status != 16) __builtin_trap();
      for (size_t i = 0; i < length; ++i) {
        if (target[i] != (inPlace ? cipherBytes[i] : 0xEE)) __builtin_trap();
      }
      return 0;
    }
    if (status != 0) __builtin_trap();
    plain[path] = inPlace ? std::move(cipher) : std::move(out);
  }
  if (hostHasAes && std::memcmp(plain[0].get(), plain[1].get(), length) != 0) __builtin_trap();
  return 0;
}
