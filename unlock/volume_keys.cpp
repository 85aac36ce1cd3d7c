// The volume keys under the unlocked KEK, and looking one up by its volume's UUID.
#include "firmware/memory.h"
#include "firmware/text.h"
#include "unlock/wipe_key.h"
#include "unlock/wipe_key_fields.h"

namespace {

// The wrapped record of an entry under the KEK named kekIdent, or null. The identifier
// must match byte for byte: letter case counts.
const PlistNode *WrappedUnderKek(const PlistNode *element, const CHAR8 *kekIdent) {
  const CHAR8 *ident = WipeKeyString(element, "KeyEncryptingKeyIdent");
  if (!ident || !kekIdent || StrCompare(ident, kekIdent) != 0 || !WipeKeyIntegerIs(element, "WrapVersion", 1))
    return nullptr;
  return WipeKeyField(element, "KEKWrappedVolumeKeyStruct", PLIST_DATA);
}

}  // namespace

EFI_STATUS UnwrapVolumeKeys() {
  UnlockStateDropVolumeKeys();
  UnlockState &state = UnlockStateMutable();
  const UINTN capacity = state.wrappedVolumeKeyCount;
  if (capacity == 0) return EFI_SUCCESS;  // no wipe-key file: nothing to unwrap
  if (capacity > static_cast<UINTN>(-1) / sizeof(VolumeKeyEntry)) return EFI_OUT_OF_RESOURCES;
  auto *table = static_cast<VolumeKeyEntry *>(PoolAlloc(capacity * sizeof(VolumeKeyEntry)));
  if (!table) return EFI_OUT_OF_RESOURCES;

  UINTN count = 0;
  for (const PlistNode *element = state.wrappedVolumeKeys->child; element && count < capacity;
       element = element->next) {
    const PlistNode *wrapped = WrappedUnderKek(element, state.kekIdent);
    if (!wrapped) continue;
    // A key that fails is wiped by the unwrap and its slot used again.
    if (!UnwrapKeyWrappedRecord(state.kek, state.kekLength, wrapped->data, wrapped->dataLength, &table[count].key))
      continue;
    table[count].element = element;
    ++count;
  }
  state.volumeKeys = table;
  state.volumeKeyCount = count;
  return EFI_SUCCESS;
}

bool FindVolumeKey(const UINT8 uuid[16], UINT8 *buffer, UINTN bufferLength) {
  const UnlockState &state = UnlockStateGet();
  if (!uuid || (!buffer && bufferLength)) return false;
  for (UINTN i = 0; i < state.volumeKeyCount; ++i) {
    const VolumeKeyEntry &entry = state.volumeKeys[i];
    const CHAR8 *ident = WipeKeyString(entry.element, "VolumeKeyIdent");
    UINT8 entryUuid[16];
    if (!ident || !ParseUuidString(ident, entryUuid) || MemCompare(entryUuid, uuid, sizeof entryUuid) != 0) continue;
    const UINTN length = bufferLength < entry.key.length ? bufferLength : entry.key.length;
    MemCopy(buffer, entry.key.key, length);
    return true;
  }
  return false;
}
