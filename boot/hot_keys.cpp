/*
 * Turns the keys held at start into boot-mode bits and a kernel-slide setting. ReadHotKeys first
 * records whether the firmware can recover by itself, then samples the keys once through ReadKeys
 * and applies them by precedence. CheckPanicLogAndRereadKeys runs the same reading again after a
 * panic notice and rebuilds the command line from the resulting state. Bits are only added here,
 * so a second reading adds to the first.
 */
#include "boot/hot_keys.h"

#include "state/boot_mode.h"
#include "boot/firmware_recovery.h"
#include "state/kernel_slide.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/protocol_lookup.h"
#include "firmware/memory.h"
#include "panic/panic_log.h"
#include "state/boot_observer.h"
#include "state/kernel_command_line.h"

namespace {

constexpr UINTN kMaxKeys = 32;

struct HeldKeys {
  UINT16 modifiers = 0;
  bool r = false, s = false, v = false, minus = false;
};

void QueryRecoveryCapability() {
  RECOVERY_CAPABILITY_PROTOCOL *recovery = nullptr;
  if (EFI_ERROR(ProtocolLocate(RECOVERY_CAPABILITY_PROTOCOL_GUID, &recovery)) || !recovery) return;
  UINT32 capable = 0;
  if (!EFI_ERROR(recovery->IsRecoveryCapable(recovery, &capable)) && capable)
    BootModeUpdate(BOOT_MODE_FIRMWARE_RECOVERY, 0);
}

[[nodiscard]] EFI_STATUS ReadKeys(HeldKeys *held) {
  KEY_STATE_PROTOCOL *keyState = nullptr;
  EFI_STATUS status = ProtocolLocate(KEY_STATE_PROTOCOL_GUID, &keyState);
  if (EFI_ERROR(status)) return status;
  // A lookup that succeeds but yields no interface also counts as not found.
  if (!keyState) return EFI_NOT_FOUND;
  UINT16 codes[kMaxKeys] = {};
  UINTN count = kMaxKeys;
  status = keyState->ReadKeyState(keyState, &held->modifiers, &count, codes);
  if (EFI_ERROR(status)) return status;
  // The firmware may report more keys than the array holds; only the array is read.
  const UINTN seen = count < kMaxKeys ? count : kMaxKeys;
  for (UINTN i = 0; i < seen; ++i) {
    held->r |= codes[i] == kHotKeyR;
    held->s |= codes[i] == kHotKeyS;
    held->v |= codes[i] == kHotKeyV;
    held->minus |= codes[i] == kHotKeyMinus;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadHotKeys() {
  QueryRecoveryCapability();
  // The capability bit is already set by now, but a resuming system takes no choices from the
  // keys.
  if (BootModeTest(BOOT_MODE_HIBERNATE_RESUME)) return EFI_SUCCESS;
  HeldKeys held;
  const EFI_STATUS status = ReadKeys(&held);
  if (EFI_ERROR(status)) return status;
  const bool command = held.modifiers & kHotKeyCommand;
  const bool shift = held.modifiers & kHotKeyShift;
  const bool others = held.modifiers & (kHotKeyCommand | kHotKeyControl | kHotKeyOption);
  // This must precede the firmware-recovery branch, which acts on the request and skips the
  // remaining key combinations.
  if (command && held.r) BootModeUpdate(BOOT_MODE_RECOVERY_REQUESTED, 0);
  if (BootModeTest(BOOT_MODE_FIRMWARE_RECOVERY)) {
    (void)StartFirmwareRecovery();  // a failure shows only as the cleared recovery bit
    return EFI_SUCCESS;
  }
  // Shift counts only alone: with Command also held, the Command branch runs and Shift is ignored.
  if (shift && !others) {
    BootModeUpdate(BOOT_MODE_SAFE, 0);
    SetKernelSlide(false, 0);
  } else if (command) {
    if (held.v) BootModeUpdate(BOOT_MODE_VERBOSE, 0);
    // Minus turns Command-S into "no slide" only, without single-user mode; V still adds verbose
    // in either case.
    if (held.s && held.minus)
      SetKernelSlide(false, 0);
    else if (held.s)
      BootModeUpdate(BOOT_MODE_SINGLE_USER | BOOT_MODE_VERBOSE, 0);
  }
  return EFI_SUCCESS;
}

void CheckPanicLogAndRereadKeys(CHAR8 **commandLineInOut) {
  if (!CheckPanicLog()) return;
  (void)ReadHotKeys();  // the keys read at start still hold when these cannot be read
  if (!commandLineInOut || !*commandLineInOut) return;
  ObserveCommandLineReassembled();
  // The new line is built from the old one, so the old one is freed only afterwards.
  CHAR8 *line = AssembleKernelCommandLine(*commandLineInOut, nullptr, nullptr);
  if (!line) return;  // the old line is better than none
  PoolFree(*commandLineInOut);
  *commandLineInOut = line;
}
