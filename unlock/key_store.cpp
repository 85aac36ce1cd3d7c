// Writing the unlock's results for the kernel: it mounts the root with the KEK and keeps
// the passphrase and identifiers for the login that follows.
#include "unlock/key_store.h"

#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "unlock/unlock_state.h"

namespace {

// The properties point at the identifier texts of the wipe-key tree, which lives until
// the tree is flattened.
[[nodiscard]] EFI_STATUS PublishLoginIdents(const UnlockState &state) {
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  if (!chosen) return EFI_OUT_OF_RESOURCES;
  struct Ident {
    const CHAR8 *name;
    const CHAR8 *text;
  };
  const Ident idents[] = {{"efilogin-reset-ident", state.resetIdent},
                          {"efilogin-unlock-ident", state.unlockIdent},
                          {"efilogin-user-ident", state.unlockIdent}};
  for (const Ident &ident : idents) {
    if (!ident.text) continue;
    const EFI_STATUS status =
        DeviceTreeAddProperty(chosen, ident.name, ident.text, static_cast<UINT32>(StrLength(ident.text) + 1), false);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// Writes one record at area + offset and returns the offset after it; the padding after
// the data is left as it is.
UINT64 WriteRecord(UINT8 *area, UINT64 offset, bool last, UINT32 type, UINT32 subtype, const CHAR8 *uuidText,
                   const void *data, UINT32 dataLength) {
  const UINT64 next = offset + KeyStoreRecordSize(dataLength);
  KeyStoreRecord header = {};
  header.nextOffset = last ? 0 : static_cast<UINT32>(next);
  header.type = type;
  header.subtype = subtype;
  if (!uuidText || !ParseUuidString(uuidText, header.uuid)) MemFill(header.uuid, 0, sizeof header.uuid);
  header.dataLength = dataLength;
  MemCopy(area + offset, &header, sizeof header);
  MemCopy(area + offset + sizeof header, data, dataLength);
  return next;
}

}  // namespace

EFI_STATUS BuildKeyStore(UINT64 *addressInOut, UINT64 *sizeOut, bool publish) {
  if (!sizeOut) return EFI_INVALID_PARAMETER;
  const UnlockState &state = UnlockStateGet();
  if (publish && state.unlockIdent) {
    const EFI_STATUS status = PublishLoginIdents(state);
    if (EFI_ERROR(status)) return status;
  }

  const bool hasPassphrase = state.passphrase != nullptr;
  const bool hasKek = state.unlocked;
  UINT64 size = 0;
  if (hasPassphrase) size += KeyStoreRecordSize(state.passphraseLength);
  if (hasKek) size += KeyStoreRecordSize(state.kekLength);
  *sizeOut = size;
  if (size == 0 || !addressInOut) return EFI_SUCCESS;

  if (*addressInOut == 0) {
    UINT64 allocated = size;
    UINT64 virtualAddress = 0;
    *addressInOut = KernelMemoryAlloc(&allocated, &virtualAddress);
    if (*addressInOut == 0) return EFI_OUT_OF_RESOURCES;
  }
  auto *area = static_cast<UINT8 *>(PhysToPtr(*addressInOut));
  UINT64 offset = 0;
  if (hasPassphrase)
    offset = WriteRecord(area, offset, !hasKek, KEY_STORE_PASSPHRASE, 0, state.unlockIdent, state.passphrase,
                         static_cast<UINT32>(state.passphraseLength));
  if (hasKek) WriteRecord(area, offset, true, KEY_STORE_KEK, 2, state.kekIdent, state.kek, state.kekLength);
  return EFI_SUCCESS;
}
