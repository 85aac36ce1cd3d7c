// Key unwrap with arbitrary key-encrypting-key and wrapped lengths: reads stay inside the
// exact-size inputs, writes inside an output of wrapped length - 8, a refused shape writes
// nothing, and the table and instruction paths agree byte for byte.
#include <cstdint>
#include <cstring>
#include <memory>

#include "arch/cpu_features_testing.h"
#include "crypto/key_unwrap.h"

namespace {

std::unique_ptr<uint8_t[]> Exact(const uint8_t *bytes, size_t n) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(p.get(), bytes, n);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + 8) return 0;
  const uint32_t kekLength = data[0] % 40;
  if (size < 1 + 8 + kekLength) return 0;
  auto kek = Exact(data + 1, kekLength);
  auto iv = Exact(data + 1 + kekLength, 8);
  const size_t wrappedLength = size - 1 - 8 - kekLength;
  auto wrapped = Exact(data + 1 + 8 + kekLength, wrappedLength);
  const size_t outLength = wrappedLength >= 8 ? wrappedLength - 8 : 0;
  const bool shapeOk =
      (kekLength == 16 || kekLength == 24 || kekLength == 32) && wrappedLength % 8 == 0 && wrappedLength >= 24;

  bool results[2];
  std::unique_ptr<uint8_t[]> outputs[2];
  const bool hostHasAes = __builtin_cpu_supports("aes");
  for (int path = 0; path < (hostHasAes ? 2 : 1); ++path) {
    CryptoPaths paths = {};
    paths.aesNi = path == 1;
    CryptoPathsForce(paths);
    outputs[path].reset(new uint8_t[outLength ? outLength : 1]);
    std::memset(outputs[path].get(), 0xEE, outLength ? outLength : 1);
    results[path] = AesKeyUnwrap(kek.get(), kekLength, iv.get(), wrapped.get(), wrappedLength, outputs[path].get());
    if (results[path] && !shapeOk) __builtin_trap();
    if (!shapeOk) {
      for (size_t i = 0; i < (outLength ? outLength : 1); ++i) {
        if (outputs[path][i] != 0xEE) __builtin_trap();
      }
    }
  }
  if (hostHasAes && (results[0] != results[1] || std::memcmp(outputs[0].get(), outputs[1].get(), outLength) != 0)) {
    __builtin_trap();
  }
  return 0;
}
