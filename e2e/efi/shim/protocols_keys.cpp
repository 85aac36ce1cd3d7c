// Key state and recovery capability, as the platform firmware would offer them.
//   protocol keystate MODIFIERS CODE...   keys held at start (hex), e.g. "protocol keystate 08 7019"
//   protocol recovery 1                  the firmware can start its own recovery image
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

// Both protocols answer from global records that their installers fill from the scenario's
// arguments before publishing the interface. The read calls ignore the interface pointer they are
// given and copy from those records, so answers stay the same for the whole run unless an
// installer runs again.
constexpr UINTN kMaxHeldKeys = 32;

struct ShimKeyState {
  KEY_STATE_PROTOCOL protocol;
  UINT16 modifiers;
  UINT16 codes[kMaxHeldKeys];
  UINTN count;
};
constinit ShimKeyState gKeyState = {};

EFI_STATUS EFIAPI ReadKeyState(KEY_STATE_PROTOCOL *, UINT16 *modifiers, UINTN *keyCount, UINT16 *keyCodes) {
  // A null keyCodes is accepted only with a count of zero, which lets a caller ask for the number
  // of keys alone.
  if (!modifiers || !keyCount || (*keyCount && !keyCodes)) return EFI_INVALID_PARAMETER;
  *modifiers = gKeyState.modifiers;
  // Copying stops at the caller's room, yet the count handed back is the full one: three keys held
  // and room for two gives two codes and a count of 3.
  for (UINTN i = 0; i < gKeyState.count && i < *keyCount; ++i) keyCodes[i] = gKeyState.codes[i];
  *keyCount = gKeyState.count;
  return EFI_SUCCESS;
}

struct ShimRecovery {
  RECOVERY_CAPABILITY_PROTOCOL protocol;
  UINT32 capable;
};
constinit ShimRecovery gRecovery = {};

EFI_STATUS EFIAPI IsRecoveryCapable(RECOVERY_CAPABILITY_PROTOCOL *, UINT32 *capable) {
  if (!capable) return EFI_INVALID_PARAMETER;
  *capable = gRecovery.capable;
  return EFI_SUCCESS;
}

UINT64 HexWord(const CHAR8 *word) {
  UINT64 value = 0;
  ParseHex64(word, &value);
  return value;
}

}  // namespace

EFI_STATUS InstallKeyStateProtocol(const CHAR8 *arguments) {
  gKeyState.protocol.ReadKeyState = ReadKeyState;
  if (arguments) {
    CHAR8 copy[256];
    StrCopyBounded(copy, arguments, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    CHAR8 *rest = copy;
    // The first word is the modifiers and the rest are codes: "08 7019" gives modifiers 0x08 and
    // the single code 0x7019.
    if (const CHAR8 *word = NextWord(rest)) gKeyState.modifiers = static_cast<UINT16>(HexWord(word));
    while (const CHAR8 *word = NextWord(rest)) {
      if (gKeyState.count == kMaxHeldKeys) {
        ShimReport("error: more than %d keys held", kMaxHeldKeys);
        return EFI_INVALID_PARAMETER;
      }
      gKeyState.codes[gKeyState.count++] = static_cast<UINT16>(HexWord(word));
    }
  }
  ShimReport("keys held: modifiers 0x%02x, %d keys", gKeyState.modifiers, gKeyState.count);
  return InstallOnNewHandle(KEY_STATE_PROTOCOL_GUID, &gKeyState.protocol);
}

EFI_STATUS InstallRecoveryCapabilityProtocol(const CHAR8 *arguments) {
  gRecovery.protocol.IsRecoveryCapable = IsRecoveryCapable;
  // Only the first character decides; without arguments the protocol is still installed and
  // answers 0.
  gRecovery.capable = arguments && arguments[0] == '1';
  return InstallOnNewHandle(RECOVERY_CAPABILITY_PROTOCOL_GUID, &gRecovery.protocol);
}
