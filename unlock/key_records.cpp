// Unwrapping the wipe-key file's records and checking what comes out.
#include "unlock/key_records.h"

#include "crypto/hmac_sha256.h"
#include "crypto/key_unwrap.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"
#include "firmware/text.h"

namespace {

constexpr UINT8 kDefaultInitialValue[kKeyWrapBlock] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
constexpr UINTN kWrappedLengthMin = 3 * kKeyWrapBlock;  // the unwrap needs two key blocks

// The bounds keep both buffers in range: at the most, 136 wrapped bytes fill the record's field
// and unwrap to 128, all that the output key holds. At the least, 24 give a 16-byte key.
bool WrappedLengthFits(UINT32 wrappedLength) {
  return wrappedLength >= kWrappedLengthMin && wrappedLength <= kWrappedKeyMax && wrappedLength % kKeyWrapBlock == 0;
}

bool DigestsEqual(const UINT8 *a, const UINT8 *b) {
  // Differences gather over all 32 bytes with no early exit, so the time taken does not tell where
  // the first mismatch lies.
  UINT8 difference = 0;
  for (UINTN i = 0; i < kKeyDigestSize; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// Unwraps wrapped into keyOut and checks it; keyOut is wiped unless both succeed.
bool UnwrapAndVerify(const UINT8 *unwrappingKey, UINT32 unwrappingKeyLength, const UINT8 *wrapped, UINT32 wrappedLength,
                     const KeyVerificationBlock *verification, UnwrappedKey *keyOut) {
  // Callers must have passed the length through WrappedLengthFits, or this subtraction could wrap
  // around. It is set first because the verification below reads it.
  keyOut->length = wrappedLength - kKeyWrapBlock;
  const bool good =
      AesKeyUnwrap(unwrappingKey, unwrappingKeyLength, kDefaultInitialValue, wrapped, wrappedLength, keyOut->key) &&
      VerifyUnwrappedKey(verification, keyOut->key, keyOut->length);
  // The unwrap may have filled the key before the digest failed to match, so the whole structure
  // goes, length included.
  if (!good) SecureWipe(keyOut, sizeof *keyOut);
  return good;
}

}  // namespace

bool VerifyUnwrappedKey(const KeyVerificationBlock *verification, const UINT8 *key, UINTN keyLength) {
  if (!verification || !key || keyLength > kUnlockKeyMax) return false;
  KeyVerificationBlock block;
  MemCopy(&block, verification, sizeof block);
  Sha256Context context;
  Sha256Begin(&context);
  Sha256Add(block.firstSalt, sizeof block.firstSalt, &context);
  Sha256Add(key, keyLength, &context);
  Sha256Add(block.secondSalt, sizeof block.secondSalt, &context);
  UINT8 digest[kSha256DigestSize];
  Sha256End(digest, &context);
  // The context has taken in the key, so it is wiped as the key itself would be.
  SecureWipe(&context, sizeof context);
  // The digest above counts as the first, so a digestCount of 3 runs two more rounds here, and 0
  // or 1 runs none. Each round hashes only the previous 32 bytes, in place, without key or salts.
  for (UINT32 round = 1; round < block.digestCount; ++round) Sha256Digest(digest, sizeof digest, digest);
  const bool equal = DigestsEqual(digest, block.expectedDigest);
  SecureWipe(digest, sizeof digest);
  return equal;
}

bool UnwrapKeyWrappedRecord(const UINT8 *unwrappingKey, UINT32 unwrappingKeyLength, const UINT8 *record,
                            UINTN recordLength, UnwrappedKey *keyOut) {
  if (!keyOut) return false;
  // Wiped before the checks, so that an early return leaves no key from an earlier call.
  SecureWipe(keyOut, sizeof *keyOut);
  if (!unwrappingKey || !record || recordLength < sizeof(KeyWrappedRecord)) return false;
  // Data items carry no alignment: the record is read through a copy.
  KeyWrappedRecord copy;
  MemCopy(&copy, record, sizeof copy);
  if (!WrappedLengthFits(copy.wrappedLength)) return false;
  if (!UnwrapAndVerify(unwrappingKey, unwrappingKeyLength, copy.wrapped, copy.wrappedLength, &copy.verification,
                       keyOut))
    return false;
  keyOut->kind = copy.kind;
  return true;
}

bool UnwrapPassphraseRecord(const CHAR8 *passphrase, UINTN passphraseLength, const UINT8 *record, UINTN recordLength,
                            UnwrappedKey *keyOut) {
  if (!keyOut) return false;
  SecureWipe(keyOut, sizeof *keyOut);
  // A null passphrase is accepted when its length is 0, and goes on to the derivation as an empty
  // one.
  if ((!passphrase && passphraseLength) || !record || recordLength < sizeof(PassphraseWrappedRecord)) return false;
  PassphraseWrappedRecord copy;
  MemCopy(&copy, record, sizeof copy);
  const UINT32 derivedLength = copy.derivedKeyLength;
  if (copy.saltLength > kPassphraseSaltMax || !WrappedLengthFits(copy.wrappedLength)) return false;
  // These are the AES key sizes, and the limit of 32 also keeps the derivation inside the derived
  // buffer.
  if (derivedLength != 16 && derivedLength != 24 && derivedLength != 32) return false;

  UINT8 derived[32];
  // If the derivation fails, the unwrap is skipped and keyOut stays as wiped above. The result is
  // held in a variable so that the derived key is wiped on either outcome.
  bool good = DeriveKeyPbkdf2(passphrase, passphraseLength, copy.salt, copy.saltLength, copy.prf, copy.iterations,
                              derived, derivedLength) &&
              UnwrapAndVerify(derived, derivedLength, copy.wrapped, copy.wrappedLength, &copy.verification, keyOut);
  SecureWipe(derived, sizeof derived);
  return good;
}
