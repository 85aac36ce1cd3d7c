// The Framework console-control protocol: switches the firmware console between its text
// screen and graphics.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
    0xF42F7782, 0x012E, 0x4C12, {0x99, 0x56, 0x49, 0xF9, 0x43, 0x04, 0xF7, 0x21}};

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
  EfiConsoleControlScreenText = 0,
  EfiConsoleControlScreenGraphics = 1,
  EfiConsoleControlScreenMaxValue = 2,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
  // graphicsExists and stdInLocked are optional outputs.
  EFI_STATUS(EFIAPI *GetMode)
  (EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *graphicsExists,
   BOOLEAN *stdInLocked);
  EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
  EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *self, CHAR16 *password);
};
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 12);
static_assert(__builtin_offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 4);
