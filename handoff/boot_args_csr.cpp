// The system-integrity configuration the kernel enforces: kept in NVRAM, created with a
// default when missing. Recovery and installer boots get a looser default, kept across
// restarts.
#include "state/boot_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/variables.h"
#include "handoff/boot_args.h"

namespace {

constexpr UINT32 kRecoveryBootModes = BOOT_MODE_RECOVERY_REQUESTED | BOOT_MODE_RECOVERY_VOLUME | BOOT_MODE_INSTALLER;
static_assert(kRecoveryBootModes == 0x41800);
constexpr UINT32 kNormalDefault = 0x10;
constexpr UINT32 kRecoveryDefault = 0x80;
constexpr UINT32 kConfigMask = 0x6F;
constexpr UINT32 kCapabilities = 0xFF;

}  // namespace

EFI_STATUS BootArgsSetCsrConfig(BootArgs *bootArgs) {
  if (!bootArgs) return EFI_INVALID_PARAMETER;
  UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  UINT32 defaultValue = kNormalDefault;
  if (BootModeTest(kRecoveryBootModes)) {
    attributes |= EFI_VARIABLE_NON_VOLATILE;
    defaultValue = kRecoveryDefault;
    bootArgs->flags |= BOOT_ARGS_FLAG_CSR_RECOVERY;
  } else {
    bootArgs->flags |= BOOT_ARGS_FLAG_CSR_NORMAL;
  }
  bootArgs->csrCapabilities = kCapabilities;

  if (!gRT) return EFI_NOT_READY;
  CHAR16 name[] = u"csr-active-config";
  UINT32 value = 0;
  UINTN size = sizeof value;
  EFI_STATUS status = VariableRead(name, LOADER_VENDOR_VARIABLE_GUID, &value, &size);
  if (EFI_ERROR(status)) {
    // Missing, or larger than a configuration word: the default takes its place. A value
    // that is there but too large goes first, whatever its attributes: firmware refuses a
    // write that would change them, and a malformed value must not end every boot.
    if (status == EFI_BUFFER_TOO_SMALL) gRT->SetVariable(name, &LOADER_VENDOR_VARIABLE_GUID, 0, 0, nullptr);
    value = defaultValue;
    status = gRT->SetVariable(name, &LOADER_VENDOR_VARIABLE_GUID, attributes, sizeof value, &value);
  }
  bootArgs->csrActiveConfig = value & kConfigMask;
  return status;
}
