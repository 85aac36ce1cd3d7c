// The platform's key-state, recovery-capability and firmware-volume protocols.
#include "efi/protocols/vendor_boot.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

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

struct FirmwareVolume {
  FIRMWARE_VOLUME_PROTOCOL protocol;
  bool hasImage;
};

EFI_STATUS EFIAPI ReadFile(FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *name, VOID **, UINTN *size, UINT8 *type,
                           UINT32 *, UINT32 *) {
  auto *fv = reinterpret_cast<FirmwareVolume *>(self);
  if (!fv->hasImage || !GuidEqual(*name, FIRMWARE_RECOVERY_IMAGE_FILE_GUID)) return EFI_NOT_FOUND;
  *size = 4096;
  *type = 9;  // an EFI application file
  return EFI_SUCCESS;
}

}  // namespace

void InstallKeyState(uint16_t modifiers, const std::vector<uint16_t> &codes, size_t reportedCount,
                     EFI_STATUS status) {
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
  static int marker;
  if (recoveryMarker) InstallProtocol(h, FIRMWARE_RECOVERY_VOLUME_MARKER_GUID, &marker);
  InstallProtocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, KeepBytes(devicePath));
  return h;
}

}  // namespace simfw
