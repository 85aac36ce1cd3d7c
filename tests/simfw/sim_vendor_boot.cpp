// The platform's key-state, recovery-capability and firmware-volume protocols.
#include <cstring>

#include "efi/protocols/vendor_boot.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Serves three protocols from heap objects that begin with their protocol table, so a callback
// handed the table's address can cast it back to the object and read its state. Each install
// function fills such an object, hands it to Keep so that it outlives the call, and publishes the
// table on a new handle. The table must stay the first member, or the casts would read the wrong
// memory.
struct KeyState {
  KEY_STATE_PROTOCOL protocol;
  uint16_t modifiers;
  std::vector<uint16_t> codes;
  size_t reported;
  EFI_STATUS status;
};

EFI_STATUS EFIAPI ReadKeyState(KEY_STATE_PROTOCOL *self, UINT16 *modifiers, UINTN *keyCount, UINT16 *keyCodes) {
  auto *k = reinterpret_cast<KeyState *>(self);
  if (EFI_ERROR(k->status)) return k->status;
  *modifiers = k->modifiers;
  // Copying stops at the shorter of the held codes and the caller's capacity, but the count
  // returned is the claimed one. With two codes, a capacity of 8 and a claim of 5, entries 2 to 4
  // keep what the caller had there.
  for (size_t i = 0; i < k->codes.size() && i < *keyCount; ++i) keyCodes[i] = k->codes[i];
  *keyCount = k->reported;
  return EFI_SUCCESS;
}

struct RecoveryCapability {
  RECOVERY_CAPABILITY_PROTOCOL protocol;
  uint32_t capable;
};

EFI_STATUS EFIAPI IsRecoveryCapable(RECOVERY_CAPABILITY_PROTOCOL *self, UINT32 *capable) {
  *capable = reinterpret_cast<RecoveryCapability *>(self)->capable;
  return EFI_SUCCESS;
}

constexpr UINTN kFirmwareFileSize = 4096;

struct FirmwareVolume {
  FIRMWARE_VOLUME_PROTOCOL protocol;
  bool hasImage;
};

// The firmware-volume convention: no buffer asks only for the size and type; a pointer to
// a null pointer has the volume allocate a pool buffer and read the whole file into it (the
// caller then owns that buffer); a caller's buffer gets as much as fits.
EFI_STATUS EFIAPI ReadFile(FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name, void **buffer, UINTN *size,
                           UINT8 *type, UINT32 *attributes, UINT32 *authentication) {
  if (!name || !size || !type || !attributes || !authentication) return EFI_INVALID_PARAMETER;
  auto *fv = reinterpret_cast<FirmwareVolume *>(self);
  if (!fv->hasImage || !GuidEqual(*name, FIRMWARE_RECOVERY_IMAGE_FILE_GUID)) return EFI_NOT_FOUND;
  *type = 9;  // an EFI application file
  *attributes = 0;
  *authentication = 0;
  if (!buffer) {
    *size = kFirmwareFileSize;
    return EFI_SUCCESS;
  }
  UINTN count = kFirmwareFileSize;
  if (!*buffer) {
    const EFI_STATUS status = detail::AllocatePool(EfiBootServicesData, count, buffer);
    if (EFI_ERROR(status)) return status;
  } else if (*size < count) {
    // Only a caller's own buffer is limited by the incoming size; the pool path above never reads
    // it.
    count = *size;
  }
  std::memset(*buffer, 0xA5, count);
  *size = count;
  // A short read is a warning, which EFI_ERROR does not catch: a 1000-byte buffer is filled, the
  // size stays 1000, and the caller must compare the status itself.
  return count < kFirmwareFileSize ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

}  // namespace

void InstallKeyState(uint16_t modifiers, const std::vector<uint16_t> &codes, size_t reportedCount, EFI_STATUS status) {
  auto k = std::make_unique<KeyState>();
  k->modifiers = modifiers;
  k->codes = codes;
  k->reported = reportedCount == SIZE_MAX ? codes.size() : reportedCount;
  k->status = status;
  k->protocol.ReadKeyState = ReadKeyState;
  InstallProtocol(NewHandle(), KEY_STATE_PROTOCOL_GUID, &Keep(std::move(k))->protocol);
}

void InstallRecoveryCapability(bool capable) {
  auto r = std::make_unique<RecoveryCapability>();
  r->capable = capable;
  r->protocol.IsRecoveryCapable = IsRecoveryCapable;
  InstallProtocol(NewHandle(), RECOVERY_CAPABILITY_PROTOCOL_GUID, &Keep(std::move(r))->protocol);
}

EFI_HANDLE AddFirmwareVolume(const Bytes &devicePath, bool recoveryMarker, bool hasImage) {
  auto fv = std::make_unique<FirmwareVolume>();
  fv->protocol.ReadFile = ReadFile;
  fv->hasImage = hasImage;
  EFI_HANDLE h = NewHandle();
  InstallProtocol(h, FIRMWARE_VOLUME_PROTOCOL_GUID, &Keep(std::move(fv))->protocol);
  // Static, so the published address stays valid after the return; all marked volumes share it.
  static int marker;
  if (recoveryMarker) InstallProtocol(h, FIRMWARE_RECOVERY_VOLUME_MARKER_GUID, &marker);
  InstallProtocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, KeepBytes(devicePath));
  return h;
}

}  // namespace simfw
