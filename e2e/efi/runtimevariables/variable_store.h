// The runtime driver's variable store: packed records in one buffer the driver owns, so
// that the whole store moves with the runtime region that holds it. Each record is a
// VariableRecord, then the name (UTF-16 with its NUL), then the data, padded to 4 bytes.
#pragma once
#include "efi/efi.h"

struct VariableRecord {
  EFI_GUID guid;
  UINT32 attributes;
  UINT32 nameBytes;  // with the terminating NUL
  UINT32 dataSize;
};
static_assert(sizeof(VariableRecord) == 28);
static_assert(__builtin_offsetof(VariableRecord, attributes) == 16);
static_assert(__builtin_offsetof(VariableRecord, dataSize) == 24);

struct VariableStore {
  UINT8 *bytes;
  UINTN capacity;
  UINTN used;
};

void VariableStoreInit(VariableStore &store, void *buffer, UINTN capacity);

// The firmware's calls, with the firmware's statuses.
EFI_STATUS VariableStoreGet(const VariableStore &store, const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                            UINTN *dataSize, void *data);
EFI_STATUS VariableStoreNextName(const VariableStore &store, UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
EFI_STATUS VariableStoreSet(VariableStore &store, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                            UINTN dataSize, const void *data);

// Copying in: room for a record whose name is nameBytes long; the data goes to *dataOut
// (at most *roomOut bytes), then VariableStoreCommit with its real size keeps it.
BOOLEAN VariableStoreReserve(VariableStore &store, UINTN nameBytes, void **dataOut, UINTN *roomOut);
void VariableStoreCommit(VariableStore &store, const CHAR16 *name, UINTN nameBytes, const EFI_GUID *guid,
                         UINT32 attributes, UINTN dataSize);
