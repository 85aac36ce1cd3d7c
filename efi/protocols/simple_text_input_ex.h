// The UEFI extended simple text input protocol: keystrokes with the shift and toggle state
// the keyboard reported with them.
#pragma once
#include "efi/protocols/simple_text.h"

inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {
    0xDD9E7534, 0x7762, 0x4698, {0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA}};

// KeyShiftState bits; the others mean nothing unless EFI_SHIFT_STATE_VALID is set.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000;
// Left and right keys have separate bits, so a test for either shift key masks with 0x3. With only
// the left one held, the valid state reads 0x80000002, and 0x80000002 & 0x3 is not zero.
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020;
inline constexpr UINT32 EFI_RIGHT_LOGO_PRESSED = 0x00000040;
inline constexpr UINT32 EFI_LEFT_LOGO_PRESSED = 0x00000080;

typedef UINT8 EFI_KEY_TOGGLE_STATE;

// The single toggle byte is followed by three bytes of padding, because the 32-bit word before it
// sets the alignment to 4: 4 + 1 + 3 = 8.
struct EFI_KEY_STATE {
  UINT32 KeyShiftState;
  EFI_KEY_TOGGLE_STATE KeyToggleState;
};
static_assert(sizeof(EFI_KEY_STATE) == 8);

struct EFI_KEY_DATA {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
};
static_assert(sizeof(EFI_KEY_DATA) == 12);
// EFI_INPUT_KEY is two 16-bit fields, so the state follows at 4 without a gap and the whole record
// is 4 + 8 = 12 bytes.
static_assert(__builtin_offsetof(EFI_KEY_DATA, KeyState) == 4);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_KEY_NOTIFY_FUNCTION)(EFI_KEY_DATA *keyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, BOOLEAN extendedVerification);
  // EFI_NOT_READY when no keystroke is waiting.
  EFI_STATUS(EFIAPI *ReadKeyStrokeEx)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *keyData);
  EFI_EVENT WaitForKeyEx;
  EFI_STATUS(EFIAPI *SetState)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_TOGGLE_STATE *toggleState);
  // The firmware writes a handle through notifyHandle. Keep it, since UnregisterKeyNotify
  // identifies the registration by that handle and not by the key or the function.
  EFI_STATUS(EFIAPI *RegisterKeyNotify)
  (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *keyData, EFI_KEY_NOTIFY_FUNCTION notify, VOID **notifyHandle);
  EFI_STATUS(EFIAPI *UnregisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, VOID *notifyHandle);
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 24);
