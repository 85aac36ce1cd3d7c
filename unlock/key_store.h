// The key store handed to the kernel: the passphrase that unlocked and the KEK, as a chain
// of records in one area, and the login identifiers under /chosen.
#pragma once
#include "efi/efi.h"

constexpr UINT32 KEY_STORE_KEK = 1;
constexpr UINT32 KEY_STORE_PASSPHRASE = 2;

// Little-endian; the data follows the header, and the next record starts at a multiple of 8.
struct KeyStoreRecord {
  UINT32 nextOffset;  // from the start of the area; 0 in the last record
  UINT32 type;        // KEY_STORE_PASSPHRASE or KEY_STORE_KEK
  UINT32 subtype;     // 0 for a passphrase, 2 for a KEK
  UINT8 uuid[16];     // the unlock identifier, or the KEK identifier
  UINT8 zero[16];
  UINT32 dataLength;
};
static_assert(sizeof(KeyStoreRecord) == 48);
static_assert(__builtin_offsetof(KeyStoreRecord, type) == 4);
static_assert(__builtin_offsetof(KeyStoreRecord, subtype) == 8);
static_assert(__builtin_offsetof(KeyStoreRecord, uuid) == 12);
static_assert(__builtin_offsetof(KeyStoreRecord, zero) == 28);
static_assert(__builtin_offsetof(KeyStoreRecord, dataLength) == 44);

// Bytes a record with dataLength bytes of data takes, padding included.
constexpr UINT64 KeyStoreRecordSize(UINT64 dataLength) { return (dataLength + sizeof(KeyStoreRecord) + 7) & ~7ULL; }

// *sizeOut gets the area's size. With publish, a passphrase unlock's identifiers go under
// /chosen. Without addressInOut nothing more happens; when it holds 0 the area is taken from
// kernel memory and its physical address stored there; then the records are written at the
// address it holds. Nothing is written for an empty store.
[[nodiscard]] EFI_STATUS BuildKeyStore(UINT64 *addressInOut, UINT64 *sizeOut, bool publish);
