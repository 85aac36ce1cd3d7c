#pragma once
#include "efi/efi.h"

// Modifier groups of the key-state word (either key of a pair counts).
constexpr UINT16 kHotKeyCommand = 0x88;
constexpr UINT16 kHotKeyShift = 0x22;
constexpr UINT16 kHotKeyOption = 0x44;
constexpr UINT16 kHotKeyControl = 0x11;
// Key codes: 0x7000 plus the keyboard usage.
constexpr UINT16 kHotKeyR = 0x7015;
constexpr UINT16 kHotKeyS = 0x7016;
constexpr UINT16 kHotKeyV = 0x7019;
constexpr UINT16 kHotKeyMinus = 0x702D;

// Reads the keys held at start and turns them into boot-mode bits.
[[nodiscard]] EFI_STATUS ReadHotKeys();
// The panic check of the main sequence: when the panic notice was shown, the keys held
// during it are read again and *commandLineInOut (pool memory, may be null) is replaced
// by a line with their flags.
void CheckPanicLogAndRereadKeys(CHAR8 **commandLineInOut);
