// The wrapped-key records of the wipe-key file (little-endian, inside its data items) and
// their unwrapping. Every key that comes out is accepted only when its digest matches.
#pragma once
#include "efi/efi.h"

constexpr UINTN kUnlockKeyMax = 128;
constexpr UINTN kWrappedKeyMax = kUnlockKeyMax + 8;
constexpr UINTN kPassphraseSaltMax = 16;
constexpr UINTN kKeyDigestSize = 32;

struct KeyVerificationBlock {
  UINT8 unused[8];
  UINT32 digestCount;  // 0 and 1 both mean one digest
  UINT8 expectedDigest[kKeyDigestSize];
  UINT8 firstSalt[32];
  UINT8 secondSalt[32];
};
static_assert(sizeof(KeyVerificationBlock) == 108);
static_assert(__builtin_offsetof(KeyVerificationBlock, digestCount) == 8);
static_assert(__builtin_offsetof(KeyVerificationBlock, expectedDigest) == 12);
static_assert(__builtin_offsetof(KeyVerificationBlock, firstSalt) == 44);
static_assert(__builtin_offsetof(KeyVerificationBlock, secondSalt) == 76);

// A key wrapped under another key (the KEK under the all-zero key, a volume key under the KEK).
struct KeyWrappedRecord {
  UINT32 kind;           // carried into the unwrapped key
  UINT32 wrappedLength;  // the key's length plus 8
  UINT8 wrapped[kWrappedKeyMax];
  KeyVerificationBlock verification;
};
static_assert(sizeof(KeyWrappedRecord) == 252);
static_assert(__builtin_offsetof(KeyWrappedRecord, wrappedLength) == 4);
static_assert(__builtin_offsetof(KeyWrappedRecord, wrapped) == 8);
static_assert(__builtin_offsetof(KeyWrappedRecord, verification) == 144);

// The KEK wrapped under a key derived from a passphrase with PBKDF2.
struct PassphraseWrappedRecord {
  UINT32 prf;  // PBKDF2_PRF_HMAC_SHA256
  UINT32 saltLength;
  UINT8 salt[kPassphraseSaltMax];
  UINT32 derivedKeyLength;  // also the AES key length of the unwrap
  UINT32 wrappedLength;
  UINT8 wrapped[kWrappedKeyMax];
  UINT32 iterations;
  UINT32 unused;
  KeyVerificationBlock verification;
};
static_assert(sizeof(PassphraseWrappedRecord) == 284);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, saltLength) == 4);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, salt) == 8);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, derivedKeyLength) == 24);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, wrappedLength) == 28);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, wrapped) == 32);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, iterations) == 168);
static_assert(__builtin_offsetof(PassphraseWrappedRecord, verification) == 176);

struct UnwrappedKey {
  UINT32 kind;    // from a key-wrapped record; 0 from a passphrase-wrapped one
  UINT32 length;  // bytes in key
  UINT8 key[kUnlockKeyMax];
};
static_assert(sizeof(UnwrappedKey) == 136);

// SHA-256 over the first salt, the key and the second salt, repeated digest count - 1
// times, compared with the expected digest.
bool VerifyUnwrappedKey(const KeyVerificationBlock *verification, const UINT8 *key, UINTN keyLength);
// record and recordLength are a data item of the wipe-key file: one shorter than the
// record, or a wrapped length outside 24 to 136 or not a multiple of 8, never unwraps.
// The output holds a key only on success; on failure it is wiped.
bool UnwrapKeyWrappedRecord(const UINT8 *unwrappingKey, UINT32 unwrappingKeyLength, const UINT8 *record,
                            UINTN recordLength, UnwrappedKey *keyOut);
// passphrase has passphraseLength bytes (no terminator). A salt longer than its field or a
// derived-key length other than 16, 24 or 32 never unwraps either.
bool UnwrapPassphraseRecord(const CHAR8 *passphrase, UINTN passphraseLength, const UINT8 *record, UINTN recordLength,
                            UnwrappedKey *keyOut);
