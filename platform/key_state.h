// The vendor key-state interface, derived from the console input. Standard UEFI has no
// "keys held now" call; a key held since power-on has been queued (and repeated) by the
// keyboard driver by the time the loader asks, so the keystrokes waiting in the console
// input are the keys held at start, and the shift state reported with them gives the
// modifiers. Modifiers are the USB HID modifier byte; key codes are 0x7000 plus the HID usage.
#pragma once
#include "efi/protocols/simple_text_input_ex.h"

struct HeldKeys {
  static constexpr UINTN kMax = 32;
  UINT16 modifiers;
  UINT16 codes[kMax];  // each once, in the order first seen
  UINTN count;
};

// The HID modifier bits a valid shift state shows; 0 for a state marked not valid.
UINT16 HidModifiers(UINT32 keyShiftState);
// The HID key code of a keystroke on a US layout; 0 for a key without one.
UINT16 HidKeyCode(const EFI_INPUT_KEY &key);
// Adds a keystroke: its key once (while there is room) and its modifiers. A keystroke
// without a valid shift state shows what its character implies (an upper-case letter is
// shifted, a control character is the letter with Control).
void HeldKeysAdd(HeldKeys &held, const EFI_KEY_DATA &keystroke);

// Installs the key-state interface on a handle of its own. Its first read takes what
// waits in the console input (the extended input when the console has one, else the
// simple one); later reads answer the same.
[[nodiscard]] EFI_STATUS InstallPlatformKeyState();
