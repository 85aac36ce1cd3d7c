/*
 * Turns a byte stream into a SHA-256 digest. Begin loads the initial state, add compresses whole
 * blocks and keeps the remainder in the context's buffer, and end appends the padding and bit
 * length. Compression goes through one dispatcher that picks the SHA instructions or the portable
 * rounds; both update the same eight-word state, which lets the HMAC code call it directly. The
 * byte count modulo 64 is also the buffer's fill level.
 */
#include "crypto/sha256.h"

#include "crypto/byte_order.h"
#include "arch/cpu_features.h"
#include "crypto/sha256_blocks.h"
#include "crypto/wipe.h"

// 16-byte alignment lets the instruction path load four constants at a time.
alignas(16) constexpr UINT32 SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr UINT32 kSha256InitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline UINT32 Sigma0(UINT32 x) { return RotateRight32(x, 2) ^ RotateRight32(x, 13) ^ RotateRight32(x, 22); }
inline UINT32 Sigma1(UINT32 x) { return RotateRight32(x, 6) ^ RotateRight32(x, 11) ^ RotateRight32(x, 25); }
inline UINT32 Gamma0(UINT32 x) { return RotateRight32(x, 7) ^ RotateRight32(x, 18) ^ (x >> 3); }
inline UINT32 Gamma1(UINT32 x) { return RotateRight32(x, 17) ^ RotateRight32(x, 19) ^ (x >> 10); }
// Each bit of x picks the bit of y where it is 1 and that of z where it is 0.
inline UINT32 Choose(UINT32 x, UINT32 y, UINT32 z) { return z ^ (x & (y ^ z)); }
inline UINT32 Majority(UINT32 x, UINT32 y, UINT32 z) { return (x & y) | (z & (x | y)); }

}  // namespace

void Sha256BlocksTable(UINT32 state[8], const UINT8 *blocks, UINTN count) {
  for (; count > 0; --count, blocks += kSha256BlockSize) {
    UINT32 w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBe32(blocks + 4 * t);
    // The 16 words of the block grow to 64. Each new one needs the words 2, 7, 15 and 16 places
    // back, so they are filled in ascending order.
    for (int t = 16; t < 64; ++t) w[t] = Gamma1(w[t - 2]) + w[t - 7] + Gamma0(w[t - 15]) + w[t - 16];
    UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
    UINT32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const UINT32 t1 = h + Sigma1(e) + Choose(e, f, g) + SHA256_ROUND_CONSTANTS[t] + w[t];
      const UINT32 t2 = Sigma0(a) + Majority(a, b, c);
      // The shift starts at h, so each variable takes its neighbour's value from before this
      // round.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The state still holds its value from before this block; the sum is what the next block
    // starts from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void Sha256Blocks(UINT32 state[8], const UINT8 *blocks, UINTN count) {
  if (CryptoPathsActive().sha256Ni) {
    Sha256BlocksNi(state, blocks, count);
  } else {
    Sha256BlocksTable(state, blocks, count);
  }
}

void Sha256Begin(Sha256Context *context) {
  context->lengthLow = 0;
  context->lengthHigh = 0;
  for (int i = 0; i < 8; ++i) context->state[i] = kSha256InitialState[i];
}

// With 10 bytes buffered, adding 130 uses 54 to complete a block, compresses 64 straight from the
// input and buffers the last 12.
void Sha256Add(const void *data, UINTN length, Sha256Context *context) {
  // An empty piece returns before the pointer is used, so data may be null then.
  if (length == 0) return;
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINTN buffered = context->lengthLow & (kSha256BlockSize - 1);
  const UINT32 low = context->lengthLow + static_cast<UINT32>(length);
  if (low < context->lengthLow) context->lengthHigh += 1;
  context->lengthLow = low;

  if (buffered > 0) {
    const UINTN take = length < kSha256BlockSize - buffered ? length : kSha256BlockSize - buffered;
    __builtin_memcpy(context->buffer + buffered, bytes, take);
    bytes += take;
    length -= take;
    buffered += take;
    if (buffered < kSha256BlockSize) return;
    Sha256Blocks(context->state, context->buffer, 1);
  }
  const UINTN whole = length / kSha256BlockSize;
  if (whole > 0) Sha256Blocks(context->state, bytes, whole);
  bytes += whole * kSha256BlockSize;
  length -= whole * kSha256BlockSize;
  if (length > 0) __builtin_memcpy(context->buffer, bytes, length);
}

// The context is not wiped here; Sha256Digest and the HMAC code do that after their last use of
// it.
void Sha256End(UINT8 digest[kSha256DigestSize], Sha256Context *context) {
  const UINTN buffered = context->lengthLow & (kSha256BlockSize - 1);
  // Bytes become bits by a shift of 3 across both halves: 0x20000000 bytes give a low word of 0
  // and a high word of 1.
  const UINT32 bitsHigh = (context->lengthHigh << 3) | (context->lengthLow >> 29);
  const UINT32 bitsLow = context->lengthLow << 3;
  UINT8 *buffer = context->buffer;
  buffer[buffered] = 0x80;
  for (UINTN i = buffered + 1; i < kSha256BlockSize; ++i) buffer[i] = 0;
  // The length needs bytes 56 to 63. With 55 bytes buffered the 0x80 lands just before them and
  // all fits; with 56 it lands among them, so this block is compressed and a zeroed one takes the
  // length.
  if (buffered >= kSha256BlockSize - 8) {
    Sha256Blocks(context->state, buffer, 1);
    for (UINTN i = 0; i < kSha256BlockSize; ++i) buffer[i] = 0;
  }
  StoreBe32(buffer + 56, bitsHigh);
  StoreBe32(buffer + 60, bitsLow);
  Sha256Blocks(context->state, buffer, 1);
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, context->state[i]);
}

void Sha256Digest(const void *data, UINTN length, UINT8 digest[kSha256DigestSize]) {
  Sha256Context context;
  Sha256Begin(&context);
  Sha256Add(data, length, &context);
  Sha256End(digest, &context);
  SecureWipe(&context, sizeof context);
}
