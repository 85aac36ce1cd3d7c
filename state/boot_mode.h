// The boot-mode flag word through which the boot stages steer one another.
#pragma once
#include "efi/efi_types.h"

constexpr UINT32 BOOT_MODE_SAFE = 0x00000001;
constexpr UINT32 BOOT_MODE_VERBOSE = 0x00000002;
constexpr UINT32 BOOT_MODE_NETWORK = 0x00000004;
constexpr UINT32 BOOT_MODE_CUSTOM_KERNEL = 0x00000008;
constexpr UINT32 BOOT_MODE_SINGLE_USER = 0x00000010;
constexpr UINT32 BOOT_MODE_GRAPHICS = 0x00000020;
constexpr UINT32 BOOT_MODE_FIRMWARE_RECOVERY = 0x00000040;
constexpr UINT32 BOOT_MODE_AUX_PARTITION = 0x00000100;
constexpr UINT32 BOOT_MODE_VOLUME_UNLOCKED = 0x00000200;
constexpr UINT32 BOOT_MODE_RECOVERY_REQUESTED = 0x00000800;
constexpr UINT32 BOOT_MODE_RECOVERY_VOLUME = 0x00001000;
constexpr UINT32 BOOT_MODE_HIBERNATE_RESUME = 0x00002000;
constexpr UINT32 BOOT_MODE_SLIDE = 0x00004000;
constexpr UINT32 BOOT_MODE_NO_PANIC_DIALOG = 0x00010000;
constexpr UINT32 BOOT_MODE_INSTALLER = 0x00040000;

// The bits of BootMode that are also in mask.
UINT32 BootModeTest(UINT32 mask);
// ORs setBits in, then clears clearBits; returns the value between the two.
UINT32 BootModeUpdate(UINT32 setBits, UINT32 clearBits);
