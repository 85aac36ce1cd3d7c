// AES key unwrap (RFC 3394, section 2.2.2, index-based form).
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kKeyWrapBlock = 8;

// The key-encrypting key has 16, 24 or 32 bytes; wrapped data is 8 * (n + 1) bytes with
// n >= 2. output receives wrappedLength - 8 bytes (it may be wrapped itself) even when the
// check fails; true only when the recovered initial value equals initialValue.
bool AesKeyUnwrap(const UINT8 *kek, UINT32 kekLength, const UINT8 initialValue[kKeyWrapBlock], const UINT8 *wrapped,
                  UINTN wrappedLength, UINT8 *output);
