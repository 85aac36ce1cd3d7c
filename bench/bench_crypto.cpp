// AES-CBC and AES-XTS decryption, SHA-256 and PBKDF2 against OpenSSL's EVP interfaces, each
// pair measured interleaved (bench/bench_interleave.h). The ciphers run over data units of
// 16 KiB and 4 KiB, a new IV or tweak for each unit, as a volume or an image is read; the
// anchor keeps its key schedule between units as ours does.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <random>

#include "bench/bench_interleave.h"
#include "crypto/aes.h"
#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"
#include "crypto/xts.h"

namespace {

constexpr size_t CHUNK = 1u << 20;
constexpr size_t PASSES = 8;  // a sample of an instruction path covers the chunk this often
constexpr uint32_t PBKDF2_ITERATIONS = 20000;

const std::vector<uint8_t> &RandomChunk() {
  static const std::vector<uint8_t> chunk = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> c(CHUNK);
    for (auto &b : c) b = static_cast<uint8_t>(rng());
    return c;
  }();
  return chunk;
}

uint8_t *Output() {
  static std::vector<uint8_t> out(CHUNK);
  return out.data();
}

const uint8_t kKey[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
                          45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};

// The unit's number as IV or tweak, little-endian.
void UnitVector(size_t unit, uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = i < 8 ? static_cast<uint8_t>(unit >> (8 * i)) : 0;
}

// Runs f over every unit of the chunk, passes times.
template <class F>
void ForEachUnit(size_t unitBytes, size_t passes, F f) {
  for (size_t pass = 0; pass < passes; ++pass) {
    for (size_t offset = 0, unit = 0; offset < CHUNK; offset += unitBytes, ++unit) {
      f(RandomChunk().data() + offset, Output() + offset, unit);
    }
  }
}

// The table path of the same routine: the forced paths last for the one call.
std::function<void()> OnTables(std::function<void()> f) {
  return [f] {
    PathScope scope({});
    f();
  };
}

void AddCbc(size_t keyBytes, size_t unitBytes, bool withTable) {
  auto schedule = std::make_shared<AesKeySchedule>();
  AesExpandDecryptKey(kKey, static_cast<uint32_t>(keyBytes), schedule.get());
  auto ours = [schedule, unitBytes](size_t passes) {
    ForEachUnit(unitBytes, passes, [&](const uint8_t *in, uint8_t *out, size_t unit) {
      uint8_t chain[16];
      UnitVector(unit, chain);
      AesCbcDecrypt(in, out, unitBytes, chain, schedule.get());
    });
  };
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();  // lives as long as the program
  EVP_DecryptInit_ex(ctx, keyBytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto anchor = [ctx, unitBytes] {
    ForEachUnit(unitBytes, PASSES, [&](const uint8_t *in, uint8_t *out, size_t unit) {
      uint8_t iv[16];
      UnitVector(unit, iv);
      int n = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(unitBytes));
    });
  };
  std::vector<InterleavedVariant> v = {{"ours", [ours] { ours(PASSES); }, double(PASSES * CHUNK)}};
  if (withTable) v.push_back({"ours, table path", OnTables([ours] { ours(1); }), double(CHUNK)});
  v.push_back({"anchor: OpenSSL EVP", anchor, double(PASSES * CHUNK)});
  RegisterInterleaved("aes-" + std::to_string(keyBytes * 8) + "-cbc " + std::to_string(unitBytes >> 10) + "K",
                      std::move(v));
}

void AddXts(size_t keyBytes, size_t unitBytes, bool withTable) {
  auto context = std::make_shared<XtsContext>();
  XtsSetKeys(kKey, kKey + 32, static_cast<uint32_t>(keyBytes), context.get());
  auto ours = [context, unitBytes](size_t passes) {
    ForEachUnit(unitBytes, passes, [&](const uint8_t *in, uint8_t *out, size_t unit) {
      uint8_t tweak[16];
      UnitVector(unit, tweak);
      XtsDecryptUnit(in, unitBytes, out, tweak, context.get());
    });
  };
  uint8_t joined[64];
  std::copy(kKey, kKey + keyBytes, joined);
  std::copy(kKey + 32, kKey + 32 + keyBytes, joined + keyBytes);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();  // lives as long as the program
  EVP_DecryptInit_ex(ctx, keyBytes == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr, joined, nullptr);
  auto anchor = [ctx, unitBytes] {
    ForEachUnit(unitBytes, PASSES, [&](const uint8_t *in, uint8_t *out, size_t unit) {
      uint8_t tweak[16];
      UnitVector(unit, tweak);
      int n = 0;
      // XTS takes the tweak at initialisation; without a key the schedule is kept.
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, tweak);
      EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(unitBytes));
    });
  };
  std::vector<InterleavedVariant> v = {{"ours", [ours] { ours(PASSES); }, double(PASSES * CHUNK)}};
  if (withTable) v.push_back({"ours, table path", OnTables([ours] { ours(1); }), double(CHUNK)});
  v.push_back({"anchor: OpenSSL EVP", anchor, double(PASSES * CHUNK)});
  RegisterInterleaved("aes-" + std::to_string(keyBytes * 8) + "-xts " + std::to_string(unitBytes >> 10) + "K",
                      std::move(v));
}

// What no SHA-NI code can pass on one message: a block is 32 sha256rnds2 in one dependency
// chain (each takes the previous one's result), here with nothing else in the way. The
// other instructions of a block run beside that chain, so ours and OpenSSL's both approach
// this rate from below.
void Sha256RoundChain(size_t blocks) {
#define ROUND_PAIR "sha256rnds2 %%xmm0, %%xmm1, %%xmm2\n\tsha256rnds2 %%xmm0, %%xmm2, %%xmm1\n\t"
#define FOUR_PAIRS ROUND_PAIR ROUND_PAIR ROUND_PAIR ROUND_PAIR
  for (size_t i = 0; i < blocks; ++i)
    asm volatile(FOUR_PAIRS FOUR_PAIRS FOUR_PAIRS FOUR_PAIRS ::: "xmm0", "xmm1", "xmm2");
#undef FOUR_PAIRS
#undef ROUND_PAIR
}

void AddSha256() {
  auto ours = [] {
    uint8_t digest[32];
    Sha256Digest(RandomChunk().data(), CHUNK, digest);
    benchmark::DoNotOptimize(digest);
  };
  auto anchor = [] {
    uint8_t digest[32];
    unsigned int n = 0;
    EVP_Digest(RandomChunk().data(), CHUNK, digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  };
  std::vector<InterleavedVariant> v = {{"ours",
                                        [ours] {
                                          for (size_t i = 0; i < 4; ++i) ours();
                                        },
                                        double(4 * CHUNK)},
                                       {"ours, table path", OnTables(ours), double(CHUNK)},
                                       {"anchor: OpenSSL EVP",
                                        [anchor] {
                                          for (size_t i = 0; i < 4; ++i) anchor();
                                        },
                                        double(4 * CHUNK)}};
  if (CryptoPathsActive().sha256Ni) {
    v.push_back({"limit: the sha256rnds2 chain alone", [] { Sha256RoundChain(4 * CHUNK / 64); }, double(4 * CHUNK)});
  }
  RegisterInterleaved("sha-256", std::move(v));
}

const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void AddPbkdf2() {
  auto ours = [] {
    uint8_t key[32];
    DeriveKeyPbkdf2(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, PBKDF2_PRF_HMAC_SHA256, PBKDF2_ITERATIONS,
                    key, sizeof key);
    benchmark::DoNotOptimize(key);
  };
  auto anchor = [] {
    uint8_t key[32];
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, PBKDF2_ITERATIONS, EVP_sha256(), sizeof key,
                      key);
    benchmark::DoNotOptimize(key);
  };
  RegisterInterleaved("pbkdf2-hmac-sha256", {{"ours", ours, PBKDF2_ITERATIONS, true},
                                             {"ours, table path", OnTables(ours), PBKDF2_ITERATIONS, true},
                                             {"anchor: OpenSSL PKCS5_PBKDF2_HMAC", anchor, PBKDF2_ITERATIONS, true}});
}

[[maybe_unused]] const bool registered = [] {
  for (size_t keyBytes : {16u, 32u}) {
    AddCbc(keyBytes, 16384, true);
    AddCbc(keyBytes, 4096, false);
  }
  for (size_t keyBytes : {16u, 32u}) {
    AddXts(keyBytes, 16384, true);
    AddXts(keyBytes, 4096, false);
  }
  AddSha256();
  AddPbkdf2();
  return true;
}();

}  // namespace
