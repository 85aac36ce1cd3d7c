// Table-driven AES: each round is four lookups per column into 256-entry word tables.
#include "crypto/aes.h"

#include "crypto/aes_ni.h"
#include "crypto/aes_tables.h"
#include "crypto/byte_order.h"
#include "arch/cpu_features.h"

// Built at compile time, so the tables are ready before any code runs and need no set-up call.
constexpr AesTables kAesTables = aes_detail::MakeTables();

namespace {

const auto &Te = kAesTables.encrypt;
const auto &Td = kAesTables.decrypt;
const auto &Sbox = kAesTables.sbox;
const auto &InverseSbox = kAesTables.inverseSbox;

// Refuses a null schedule and the 0 rounds that a failed expansion leaves. The upper limit of 14
// rounds also keeps the ciphers within the 60 round-key words: 4 * (14 + 1) = 60.
bool ValidRounds(const AesKeySchedule *schedule) {
  return schedule && (schedule->rounds == 10 || schedule->rounds == 12 || schedule->rounds == 14);
}

// Key length in bytes from either accepted form, or 0.
UINT32 KeyBytes(UINT32 keyLength) {
  // Bytes and bits can share one parameter because the two sets of values do not overlap.
  switch (keyLength) {
    case 16:
    case 128:
      return 16;
    case 24:
    case 192:
      return 24;
    case 32:
    case 256:
      return 32;
    default:
      return 0;
  }
}

// Each byte is replaced through the S-box and stays in its position.
UINT32 SubWord(UINT32 w) {
  return Sbox[w & 0xFF] | (static_cast<UINT32>(Sbox[(w >> 8) & 0xFF]) << 8) |
         (static_cast<UINT32>(Sbox[(w >> 16) & 0xFF]) << 16) | (static_cast<UINT32>(Sbox[w >> 24]) << 24);
}

// InvMixColumns of one word: the decryption tables undo the S-box they start with.
UINT32 InverseMixColumn(UINT32 w) {
  return Td[0][Sbox[w & 0xFF]] ^ Td[1][Sbox[(w >> 8) & 0xFF]] ^ Td[2][Sbox[(w >> 16) & 0xFF]] ^ Td[3][Sbox[w >> 24]];
}

UINT32 ExpandEncrypt(const UINT8 *key, UINT32 keyBytes, AesKeySchedule *schedule) {
  // For a 16-byte key nk is 4, which gives 10 rounds and 44 words; for a 32-byte key nk is 8,
  // which gives 14 rounds and 60 words.
  const UINT32 nk = keyBytes / 4;
  const UINT32 rounds = nk + 6;
  const UINT32 words = 4 * (rounds + 1);
  UINT32 *w = schedule->roundKeys;
  // Little-endian loading puts the first key byte in the low bits. That is why the standard's left
  // rotation of bytes is a right rotation by 8 below, and why rcon goes into the low byte.
  for (UINT32 i = 0; i < nk; ++i) w[i] = LoadLe32(key + 4 * i);
  UINT8 rcon = 1;
  for (UINT32 i = nk; i < words; ++i) {
    UINT32 temp = w[i - 1];
    if (i % nk == 0) {
      temp = SubWord(RotateRight32(temp, 8)) ^ rcon;
      // Doubles in the AES field: 0x40 becomes 0x80, then 0x80 overflows and is reduced to 0x1B.
      rcon = static_cast<UINT8>((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0));
    } else if (nk > 6 && i % nk == 4) {
      // Only 32-byte keys get this extra substitution, halfway through each group of eight words:
      // at i = 12, 20 and so on.
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  // Clears the tail that shorter keys do not use, so a reused schedule keeps no words of an
  // earlier, longer key.
  for (UINT32 i = words; i < 60; ++i) w[i] = 0;
  schedule->rounds = rounds;
  return 0;
}

}  // namespace

// Returns 0 on success and 1 on failure. A bad key or length also sets rounds to 0, so the block
// functions refuse the schedule instead of using old round keys.
UINT32 AesExpandEncryptKey(const UINT8 *key, UINT32 keyLength, AesKeySchedule *schedule) {
  if (!schedule) return 1;
  const UINT32 keyBytes = KeyBytes(keyLength);
  if (!key || keyBytes == 0) {
    schedule->rounds = 0;
    return 1;
  }
  return ExpandEncrypt(key, keyBytes, schedule);
}

// The equivalent inverse cipher: round keys in reverse order, the inner ones passed
// through InvMixColumns. The instruction path uses the same layout.
UINT32 AesExpandDecryptKey(const UINT8 *key, UINT32 keyLength, AesKeySchedule *schedule) {
  if (AesExpandEncryptKey(key, keyLength, schedule) != 0) return 1;
  UINT32 *w = schedule->roundKeys;
  const UINT32 rounds = schedule->rounds;
  // Swaps whole round keys from both ends, keeping the word order inside each. With 10 rounds, lo
  // and hi start at 0 and 40 and meet at 20, where the middle key stays in place.
  for (UINT32 lo = 0, hi = 4 * rounds; lo < hi; lo += 4, hi -= 4) {
    for (UINT32 k = 0; k < 4; ++k) {
      const UINT32 t = w[lo + k];
      w[lo + k] = w[hi + k];
      w[hi + k] = t;
    }
  }
  // The first and last round keys stay as they are, because no column mixing happens next to them;
  // with 10 rounds, words 4 to 39 are transformed.
  for (UINT32 i = 4; i < 4 * rounds; ++i) w[i] = InverseMixColumn(w[i]);
  return 0;
}

namespace {

// The whole input is loaded before any output is stored, so both may be the same block.
void EncryptTable(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  const UINT32 *rk = schedule->roundKeys;
  UINT32 s0 = LoadLe32(input) ^ rk[0], s1 = LoadLe32(input + 4) ^ rk[1];
  UINT32 s2 = LoadLe32(input + 8) ^ rk[2], s3 = LoadLe32(input + 12) ^ rk[3];
  for (UINT32 round = 1; round < schedule->rounds; ++round) {
    rk += 4;
    // ShiftRows lies in the choice of columns: row r of a column comes from the column r places
    // further on. All four results are computed from the old state before it is replaced.
    const UINT32 t0 = Te[0][s0 & 0xFF] ^ Te[1][(s1 >> 8) & 0xFF] ^ Te[2][(s2 >> 16) & 0xFF] ^ Te[3][s3 >> 24] ^ rk[0];
    const UINT32 t1 = Te[0][s1 & 0xFF] ^ Te[1][(s2 >> 8) & 0xFF] ^ Te[2][(s3 >> 16) & 0xFF] ^ Te[3][s0 >> 24] ^ rk[1];
    const UINT32 t2 = Te[0][s2 & 0xFF] ^ Te[1][(s3 >> 8) & 0xFF] ^ Te[2][(s0 >> 16) & 0xFF] ^ Te[3][s1 >> 24] ^ rk[2];
    const UINT32 t3 = Te[0][s3 & 0xFF] ^ Te[1][(s0 >> 8) & 0xFF] ^ Te[2][(s1 >> 16) & 0xFF] ^ Te[3][s2 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  // The final round has no MixColumns, so it takes plain S-box bytes instead of the word tables.
  auto last = [](UINT32 a, UINT32 b, UINT32 c, UINT32 d) {
    return Sbox[a & 0xFF] | (static_cast<UINT32>(Sbox[(b >> 8) & 0xFF]) << 8) |
           (static_cast<UINT32>(Sbox[(c >> 16) & 0xFF]) << 16) | (static_cast<UINT32>(Sbox[d >> 24]) << 24);
  };
  StoreLe32(output, last(s0, s1, s2, s3) ^ rk[0]);
  StoreLe32(output + 4, last(s1, s2, s3, s0) ^ rk[1]);
  StoreLe32(output + 8, last(s2, s3, s0, s1) ^ rk[2]);
  StoreLe32(output + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Needs a schedule from AesExpandDecryptKey. The columns are picked in the opposite direction to
// encryption, which undoes ShiftRows.
void DecryptTable(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  const UINT32 *rk = schedule->roundKeys;
  UINT32 s0 = LoadLe32(input) ^ rk[0], s1 = LoadLe32(input + 4) ^ rk[1];
  UINT32 s2 = LoadLe32(input + 8) ^ rk[2], s3 = LoadLe32(input + 12) ^ rk[3];
  for (UINT32 round = 1; round < schedule->rounds; ++round) {
    rk += 4;
    const UINT32 t0 = Td[0][s0 & 0xFF] ^ Td[1][(s3 >> 8) & 0xFF] ^ Td[2][(s2 >> 16) & 0xFF] ^ Td[3][s1 >> 24] ^ rk[0];
    const UINT32 t1 = Td[0][s1 & 0xFF] ^ Td[1][(s0 >> 8) & 0xFF] ^ Td[2][(s3 >> 16) & 0xFF] ^ Td[3][s2 >> 24] ^ rk[1];
    const UINT32 t2 = Td[0][s2 & 0xFF] ^ Td[1][(s1 >> 8) & 0xFF] ^ Td[2][(s0 >> 16) & 0xFF] ^ Td[3][s3 >> 24] ^ rk[2];
    const UINT32 t3 = Td[0][s3 & 0xFF] ^ Td[1][(s2 >> 8) & 0xFF] ^ Td[2][(s1 >> 16) & 0xFF] ^ Td[3][s0 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [](UINT32 a, UINT32 b, UINT32 c, UINT32 d) {
    return InverseSbox[a & 0xFF] | (static_cast<UINT32>(InverseSbox[(b >> 8) & 0xFF]) << 8) |
           (static_cast<UINT32>(InverseSbox[(c >> 16) & 0xFF]) << 16) |
           (static_cast<UINT32>(InverseSbox[d >> 24]) << 24);
  };
  StoreLe32(output, last(s0, s3, s2, s1) ^ rk[0]);
  StoreLe32(output + 4, last(s1, s0, s3, s2) ^ rk[1]);
  StoreLe32(output + 8, last(s2, s1, s0, s3) ^ rk[2]);
  StoreLe32(output + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

}  // namespace

// Returns 1 and leaves the output untouched when the schedule is unusable.
UINT32 AesEncryptBlock(const UINT8 input[kAesBlockSize], UINT8 output[kAesBlockSize], const AesKeySchedule *schedule) {
  if (!ValidRounds(schedule)) return 1;
  if (CryptoPathsActive().aesNi) {
    AesNiEncryptBlock(schedule, input, output);
  } else {
    EncryptTable(schedule, input, output);
  }
  return 0;
}

// The check sees only the round count, so it cannot tell an encryption schedule from a decryption
// one; the caller must pass the latter.
UINT32 AesDecryptBlock(const UINT8 input[kAesBlockSize], UINT8 output[kAesBlockSize], const AesKeySchedule *schedule) {
  if (!ValidRounds(schedule)) return 1;
  if (CryptoPathsActive().aesNi) {
    AesNiDecryptBlock(schedule, input, output);
  } else {
    DecryptTable(schedule, input, output);
  }
  return 0;
}

UINT32 AesCbcDecrypt(const UINT8 *input, UINT8 *output, UINTN length, UINT8 chain[kAesBlockSize],
                     const AesKeySchedule *decryptSchedule) {
  // Partial blocks are refused, as there is no padding here. The schedule is checked even when the
  // length is 0.
  if (length % kAesBlockSize != 0 || !ValidRounds(decryptSchedule)) return 1;
  if (length == 0) return 0;
  if (CryptoPathsActive().aesNi) {
    AesNiCbcDecrypt(decryptSchedule, input, output, length / kAesBlockSize, chain);
    return 0;
  }
  UINT8 previous[kAesBlockSize], ciphertext[kAesBlockSize];
  __builtin_memcpy(previous, chain, kAesBlockSize);
  for (UINTN offset = 0; offset < length; offset += kAesBlockSize) {
    // The ciphertext is copied first because decrypting in place overwrites it, and the next block
    // still needs it for its XOR.
    __builtin_memcpy(ciphertext, input + offset, kAesBlockSize);
    DecryptTable(decryptSchedule, ciphertext, output + offset);
    for (UINTN i = 0; i < kAesBlockSize; ++i) output[offset + i] ^= previous[i];
    __builtin_memcpy(previous, ciphertext, kAesBlockSize);
  }
  // Hands back the last ciphertext block, so a following call can continue the same stream.
  __builtin_memcpy(chain, previous, kAesBlockSize);
  return 0;
}
