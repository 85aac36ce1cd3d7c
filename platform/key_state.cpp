/*
 * Turns queued keystrokes into a set of held keys and modifiers. The first valid ReadKeyState call
 * drains the console input through HeldKeysAdd, which relies on HidModifiers and HidKeyCode, and
 * keeps the result in gKeyState for later calls. Draining consumes the keystrokes, so code that
 * reads the console afterwards does not get them. InstallPlatformKeyState has to come first, since
 * it clears that state and sets the function pointer.
 */
#include "platform/key_state.h"

#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "platform/install.h"

namespace {

constexpr UINT16 kKeyCodeBase = 0x7000;
constexpr UINT16 kHidLeftControl = 0x01, kHidLeftShift = 0x02;

// Shift-state bit, HID modifier bit.
constexpr UINT32 kModifierMap[][2] = {
    {EFI_LEFT_CONTROL_PRESSED, 0x01}, {EFI_LEFT_SHIFT_PRESSED, 0x02},    {EFI_LEFT_ALT_PRESSED, 0x04},
    {EFI_LEFT_LOGO_PRESSED, 0x08},    {EFI_RIGHT_CONTROL_PRESSED, 0x10}, {EFI_RIGHT_SHIFT_PRESSED, 0x20},
    {EFI_RIGHT_ALT_PRESSED, 0x40},    {EFI_RIGHT_LOGO_PRESSED, 0x80},
};

// The US layout's symbol keys from usage 0x2D on, unshifted and shifted; '?' marks 0x32,
// the non-US key, which has no character of its own here.
constexpr CHAR8 kSymbols[] = "-=[]\\?;'`,./";
// Must stay as long as kSymbols, since one index serves both: index 0 is the key for '-' and '_',
// usage 0x2D.
constexpr CHAR8 kShiftedSymbols[] = "_+{}|?:\"~<>?";
constexpr UINT16 kFirstSymbolUsage = 0x2D;
constexpr CHAR8 kShiftedDigits[] = ")!@#$%^&*(";  // the shifted 0 to 9

// UEFI scan code, HID usage.
constexpr UINT16 kScanMap[][2] = {
    {0x01, 0x52}, {0x02, 0x51}, {0x03, 0x4F}, {0x04, 0x50},  // up, down, right, left
    {0x05, 0x4A}, {0x06, 0x4D}, {0x07, 0x49}, {0x08, 0x4C},  // home, end, insert, delete
    {0x09, 0x4B}, {0x0A, 0x4E}, {0x17, 0x29},                // page up, page down, escape
};
constexpr UINT16 kFirstFunctionScan = 0x0B, kLastFunctionScan = 0x14, kF1Usage = 0x3A;  // F1 to F10

// A usage of 0 means the character has no key here.
struct Character {
  UINT16 usage;
  bool shifted;
};

Character CharacterUsage(CHAR16 c) {
  if (c >= u'a' && c <= u'z') return {static_cast<UINT16>(0x04 + (c - u'a')), false};
  if (c >= u'A' && c <= u'Z') return {static_cast<UINT16>(0x04 + (c - u'A')), true};
  if (c >= u'1' && c <= u'9') return {static_cast<UINT16>(0x1E + (c - u'1')), false};
  if (c == u'0') return {0x27, false};
  switch (c) {
    case u'\r':
      return {0x28, false};
    case 0x08:
      return {0x2A, false};
    case u'\t':
      return {0x2B, false};
    case u' ':
      return {0x2C, false};
    default:
      break;
  }
  // The digit keys run from 1 to 9 and then 0, so '@' at index 2 gives 0x1E + 1 = 0x1F, while ')'
  // at index 0 gives 0x27.
  for (UINTN i = 0; i < 10; ++i)
    if (c == static_cast<CHAR16>(kShiftedDigits[i])) return {static_cast<UINT16>(i ? 0x1E + i - 1 : 0x27), true};
  for (UINTN i = 0; kSymbols[i]; ++i) {
    // Without this skip a '?' would match the placeholder at 0x32 instead of its real key, 0x38.
    if (i == 0x32 - kFirstSymbolUsage) continue;
    if (c == static_cast<CHAR16>(kSymbols[i])) return {static_cast<UINT16>(kFirstSymbolUsage + i), false};
    if (c == static_cast<CHAR16>(kShiftedSymbols[i])) return {static_cast<UINT16>(kFirstSymbolUsage + i), true};
  }
  return {0, false};
}

// Control with a letter arrives as 0x01 to 0x1A. Backspace, Tab and Enter share that range, so
// their codes are left to CharacterUsage.
bool IsControlLetter(CHAR16 c) { return c >= 0x01 && c <= 0x1A && c != 0x08 && c != u'\t' && c != u'\r'; }

struct PlatformKeyState {
  KEY_STATE_PROTOCOL protocol;
  HeldKeys held;
  bool read;
};
constinit PlatformKeyState gKeyState = {};

// Bounded: a console that never runs dry (a stuck key on a serial line) still ends.
constexpr UINTN kMaxKeystrokes = 256;

void TakeWaitingKeystrokes(HeldKeys &held) {
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &interface)) &&
      interface) {
    auto *input = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *>(interface);
    for (UINTN i = 0; i < kMaxKeystrokes; ++i) {
      EFI_KEY_DATA keystroke = {};
      if (EFI_ERROR(input->ReadKeyStrokeEx(input, &keystroke))) break;
      HeldKeysAdd(held, keystroke);
    }
    return;
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *input = gST->ConIn;
  if (!input) return;
  for (UINTN i = 0; i < kMaxKeystrokes; ++i) {
    // The simple input reports no shift state; the zeroed one counts as not valid, so HeldKeysAdd
    // infers modifiers from the character.
    EFI_KEY_DATA keystroke = {};
    if (EFI_ERROR(input->ReadKeyStroke(input, &keystroke.Key))) break;
    HeldKeysAdd(held, keystroke);
  }
}

EFI_STATUS EFIAPI ReadKeyState(KEY_STATE_PROTOCOL *, UINT16 *modifiers, UINTN *keyCount, UINT16 *keyCodes) {
  // A null keyCodes is accepted when *keyCount is 0, which lets a caller ask for the count alone.
  if (!modifiers || !keyCount || (*keyCount && !keyCodes)) return EFI_INVALID_PARAMETER;
  if (!gKeyState.read) {
    TakeWaitingKeystrokes(gKeyState.held);
    gKeyState.read = true;
  }
  const HeldKeys &held = gKeyState.held;
  *modifiers = held.modifiers;
  // Copies no more than the caller has room for, yet *keyCount then receives the full number: with
  // 5 keys held and room for 2, two codes are written and 5 is reported, still with success.
  for (UINTN i = 0; i < held.count && i < *keyCount; ++i) keyCodes[i] = held.codes[i];
  *keyCount = held.count;
  return EFI_SUCCESS;
}

}  // namespace

UINT16 HidModifiers(UINT32 keyShiftState) {
  if (!(keyShiftState & EFI_SHIFT_STATE_VALID)) return 0;
  UINT16 modifiers = 0;
  for (const auto &entry : kModifierMap)
    if (keyShiftState & entry[0]) modifiers |= static_cast<UINT16>(entry[1]);
  return modifiers;
}

UINT16 HidKeyCode(const EFI_INPUT_KEY &key) {
  if (key.ScanCode) {
    // Both numberings run in step here: scan code 0x0D gives 0x7000 + 0x3A + 2 = 0x703C.
    if (key.ScanCode >= kFirstFunctionScan && key.ScanCode <= kLastFunctionScan)
      return static_cast<UINT16>(kKeyCodeBase + kF1Usage + (key.ScanCode - kFirstFunctionScan));
    for (const auto &entry : kScanMap)
      if (key.ScanCode == entry[0]) return static_cast<UINT16>(kKeyCodeBase + entry[1]);
    return 0;
  }
  const CHAR16 c = key.UnicodeChar;
  // Control-C arrives as 0x03 and gives 0x7000 + 0x04 + 2 = 0x7006, the same code as a plain 'c'.
  if (IsControlLetter(c)) return static_cast<UINT16>(kKeyCodeBase + 0x04 + (c - 1));
  const Character character = CharacterUsage(c);
  return character.usage ? static_cast<UINT16>(kKeyCodeBase + character.usage) : 0;
}

void HeldKeysAdd(HeldKeys &held, const EFI_KEY_DATA &keystroke) {
  const UINT32 shiftState = keystroke.KeyState.KeyShiftState;
  held.modifiers |= HidModifiers(shiftState);
  // A valid shift state is believed as it is. Otherwise the character is the only evidence, and as
  // it cannot tell left from right, the left key is reported.
  if (!(shiftState & EFI_SHIFT_STATE_VALID) && !keystroke.Key.ScanCode) {
    const CHAR16 c = keystroke.Key.UnicodeChar;
    if (IsControlLetter(c))
      held.modifiers |= kHidLeftControl;
    else if (CharacterUsage(c).shifted)
      held.modifiers |= kHidLeftShift;
  }
  const UINT16 code = HidKeyCode(keystroke.Key);
  if (!code) return;
  // Key repeat queues one key many times, and this keeps it to one slot. Once 32 codes are held,
  // further keys are dropped, though their modifiers have already been counted.
  for (UINTN i = 0; i < held.count; ++i)
    if (held.codes[i] == code) return;
  if (held.count < HeldKeys::kMax) held.codes[held.count++] = code;
}

EFI_STATUS InstallPlatformKeyState() {
  // Clearing the read flag makes the next ReadKeyState drain the console again.
  gKeyState = {};
  gKeyState.protocol.ReadKeyState = ReadKeyState;
  return PlatformInstallInterface(KEY_STATE_PROTOCOL_GUID, &gKeyState.protocol);
}
