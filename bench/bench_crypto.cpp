// AES-CBC and AES-XTS decryption, SHA-256 and PBKDF2 against OpenSSL's EVP interfaces.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>

#include "bench/bench_support.h"
#include "crypto/aes.h"
#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"
#include "crypto/xts.h"

namespace {

constexpr size_t CHUNK = 1u << 20;  // the hibernation image is decrypted a 1 MiB read at a time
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

const uint8_t kKey[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
                          45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};

template <size_t KeyBytes>
void CbcOurs(benchmark::State &state) {
  AesKeySchedule schedule;
  AesExpandDecryptKey(kKey, KeyBytes, &schedule);
  std::vector<uint8_t> out(CHUNK);
  uint8_t chain[16] = {};
  for (auto _ : state) {
    AesCbcDecrypt(RandomChunk().data(), out.data(), CHUNK, chain, &schedule);
    benchmark::ClobberMemory();
  }
  SetBytes(state, CHUNK);
}

template <size_t KeyBytes>
void CbcTable(benchmark::State &state) {
  PathScope scope({});
  CbcOurs<KeyBytes>(state);
}

template <size_t KeyBytes>
void CbcOpenSsl(benchmark::State &state) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_DecryptInit_ex(ctx, KeyBytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, kKey, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(CHUNK + 16);
  int n = 0;
  for (auto _ : state) {
    EVP_DecryptUpdate(ctx, out.data(), &n, RandomChunk().data(), static_cast<int>(CHUNK));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  SetBytes(state, CHUNK);
}

template <size_t KeyBytes>
void XtsOurs(benchmark::State &state) {
  XtsContext context;
  XtsSetKeys(kKey, kKey + 32, KeyBytes, &context);
  std::vector<uint8_t> out(CHUNK);
  const uint8_t tweak[16] = {};
  for (auto _ : state) {
    XtsDecryptUnit(RandomChunk().data(), CHUNK, out.data(), tweak, &context);
    benchmark::ClobberMemory();
  }
  XtsClear(&context);
  SetBytes(state, CHUNK);
}

template <size_t KeyBytes>
void XtsTable(benchmark::State &state) {
  PathScope scope({});
  XtsOurs<KeyBytes>(state);
}

template <size_t KeyBytes>
void XtsOpenSsl(benchmark::State &state) {
  uint8_t joined[64];
  std::copy(kKey, kKey + KeyBytes, joined);
  std::copy(kKey + 32, kKey + 32 + KeyBytes, joined + KeyBytes);
  const uint8_t tweak[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(CHUNK);
  int n = 0;
  for (auto _ : state) {
    // XTS takes the tweak at initialisation: one unit per call, as ours.
    EVP_DecryptInit_ex(ctx, KeyBytes == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr, joined, tweak);
    EVP_DecryptUpdate(ctx, out.data(), &n, RandomChunk().data(), static_cast<int>(CHUNK));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  SetBytes(state, CHUNK);
}

void Sha256Ours(benchmark::State &state) {
  uint8_t digest[32];
  for (auto _ : state) {
    Sha256Digest(RandomChunk().data(), CHUNK, digest);
    benchmark::DoNotOptimize(digest);
  }
  SetBytes(state, CHUNK);
}

void Sha256Table(benchmark::State &state) {
  PathScope scope({});
  Sha256Ours(state);
}

void Sha256OpenSsl(benchmark::State &state) {
  uint8_t digest[32];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(RandomChunk().data(), CHUNK, digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  SetBytes(state, CHUNK);
}

const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void Pbkdf2Ours(benchmark::State &state) {
  uint8_t key[32];
  for (auto _ : state) {
    DeriveKeyPbkdf2(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, PBKDF2_PRF_HMAC_SHA256, PBKDF2_ITERATIONS, key,
                    sizeof key);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PBKDF2_ITERATIONS);
}

void Pbkdf2Table(benchmark::State &state) {
  PathScope scope({});
  Pbkdf2Ours(state);
}

void Pbkdf2OpenSsl(benchmark::State &state) {
  uint8_t key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, PBKDF2_ITERATIONS, EVP_sha256(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * PBKDF2_ITERATIONS);
}

[[maybe_unused]] const bool registered = [] {
  RegisterPair("aes-128-cbc decrypt", "ours", CbcOurs<16>);
  RegisterPair("aes-128-cbc decrypt", "ours, table path", CbcTable<16>);
  RegisterPair("aes-128-cbc decrypt", "anchor: OpenSSL EVP", CbcOpenSsl<16>);
  RegisterPair("aes-256-cbc decrypt", "ours", CbcOurs<32>);
  RegisterPair("aes-256-cbc decrypt", "ours, table path", CbcTable<32>);
  RegisterPair("aes-256-cbc decrypt", "anchor: OpenSSL EVP", CbcOpenSsl<32>);
  RegisterPair("aes-128-xts decrypt", "ours", XtsOurs<16>);
  RegisterPair("aes-128-xts decrypt", "ours, table path", XtsTable<16>);
  RegisterPair("aes-128-xts decrypt", "anchor: OpenSSL EVP", XtsOpenSsl<16>);
  RegisterPair("aes-256-xts decrypt", "ours", XtsOurs<32>);
  RegisterPair("aes-256-xts decrypt", "anchor: OpenSSL EVP", XtsOpenSsl<32>);
  RegisterPair("sha-256", "ours", Sha256Ours);
  RegisterPair("sha-256", "ours, table path", Sha256Table);
  RegisterPair("sha-256", "anchor: OpenSSL EVP", Sha256OpenSsl);
  RegisterPair("pbkdf2-hmac-sha256", "ours", Pbkdf2Ours);
  RegisterPair("pbkdf2-hmac-sha256", "ours, table path", Pbkdf2Table);
  RegisterPair("pbkdf2-hmac-sha256", "anchor: OpenSSL PKCS5_PBKDF2_HMAC", Pbkdf2OpenSsl);
  return true;
}();

}  // namespace
