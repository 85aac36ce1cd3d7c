/*
 * Computes MD5 incrementally: begin sets the state, add compresses full 64-byte blocks and buffers
 * the rest, and end pads through the same add before writing the digest. The bit count doubles as
 * the buffer's fill level, so it has to stay in step with the bytes taken in. A finished context
 * needs a new begin.
 */
#include "crypto/md5.h"

#include "crypto/byte_order.h"
#include "crypto/wipe.h"

namespace {

constexpr UINT32 kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr UINT32 kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Md5Block(UINT32 state[4], const UINT8 *block) {
  UINT32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  UINT32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    UINT32 f;
    int g;
    // Each round has its own mixing function and order of message words: round 1 starts 1, 6, 11,
    // 0, round 2 starts 5, 8, 11, 14 and round 3 starts 0, 7, 14, 5. The multipliers are odd, so a
    // round reads all sixteen words once.
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
        break;
    }
    const UINT32 next = b + RotateLeft32(a + f + kMd5Sines[i] + x[g], kMd5Shifts[round][i & 3]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5Begin(Md5Context *context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bitCountLow = 0;
  context->bitCountHigh = 0;
}

void Md5Add(Md5Context *context, const void *data, UINTN length) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINTN buffered = (context->bitCountLow >> 3) & 63;
  const UINT32 addedBits = static_cast<UINT32>(length) << 3;
  // A sum smaller than its operand has wrapped: 0xFFFFFFF8 plus the 8 bits of one byte gives 0 and
  // carries 1.
  if (context->bitCountLow + addedBits < context->bitCountLow) context->bitCountHigh += 1;
  context->bitCountLow += addedBits;
  // These are the three bits that the shift by 3 pushed out: 0x20000000 bytes add 0 to the low
  // word and 1 here.
  context->bitCountHigh += static_cast<UINT32>(length) >> 29;
  while (length > 0) {
    // Input is compressed directly only while nothing is buffered; otherwise earlier bytes would
    // be hashed after later ones.
    if (buffered == 0 && length >= 64) {
      Md5Block(context->state, bytes);
      bytes += 64;
      length -= 64;
      continue;
    }
    const UINTN take = length < 64 - buffered ? length : 64 - buffered;
    __builtin_memcpy(context->buffer + buffered, bytes, take);
    bytes += take;
    length -= take;
    buffered += take;
    if (buffered == 64) {
      Md5Block(context->state, context->buffer);
      buffered = 0;
    }
  }
}

void Md5End(UINT8 digest[kMd5DigestSize], Md5Context *context) {
  // The length is stored first, because adding the padding changes the bit count.
  UINT8 length[8];
  StoreLe32(length, context->bitCountLow);
  StoreLe32(length + 4, context->bitCountHigh);
  const UINTN buffered = (context->bitCountLow >> 3) & 63;
  // Fills up to byte 56 of a block, leaving 8 for the length: 55 buffered bytes need 1 byte of
  // padding, 56 need 64 and run into another block.
  const UINTN padding = buffered < 56 ? 56 - buffered : 120 - buffered;
  UINT8 pad[64] = {0x80};
  Md5Add(context, pad, padding);
  Md5Add(context, length, sizeof length);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, context->state[i]);
  SecureWipe(context, sizeof *context);
}
