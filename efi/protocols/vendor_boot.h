// Vendor firmware protocols the boot-control stages call. They belong to the platform
// firmware; only the GUIDs, the positions of the functions we call and their arguments
// are fixed, so the rest of each interface is left opaque.
#pragma once
#include "efi/efi_system_table.h"

// Vendor platform NVRAM namespace ("ROM", "MLB", "PickerEntryReason", "BootCurrent", ...).
inline constexpr EFI_GUID LOADER_PLATFORM_VARIABLE_GUID = {
    0x4D1EDE05, 0x38C7, 0x4A6A, {0x9C, 0xC6, 0x4B, 0xCC, 0xA8, 0xB3, 0x8C, 0x14}};

inline constexpr EFI_GUID KEY_STATE_PROTOCOL_GUID = {
    0x5B213447, 0x6E73, 0x4901, {0xA4, 0xF1, 0xB8, 0x64, 0xF3, 0xB7, 0xA1, 0x72}};
inline constexpr EFI_GUID RECOVERY_CAPABILITY_PROTOCOL_GUID = {
    0x8FFEEB3A, 0x4C98, 0x4630, {0x80, 0x3F, 0x74, 0x0F, 0x95, 0x67, 0x09, 0x1D}};

struct KEY_STATE_PROTOCOL;
// Fills the modifier word and up to *keyCount key codes; *keyCount comes back as the
// number of keys the firmware reports, which may exceed the array.
typedef EFI_STATUS(EFIAPI *KEY_STATE_READ)(KEY_STATE_PROTOCOL *self, UINT16 *modifiers, UINTN *keyCount,
                                           UINT16 *keyCodes);
struct KEY_STATE_PROTOCOL {
  UINT8 opaque[8];
  KEY_STATE_READ ReadKeyState;
};
static_assert(__builtin_offsetof(KEY_STATE_PROTOCOL, ReadKeyState) == 8);

struct RECOVERY_CAPABILITY_PROTOCOL;
typedef EFI_STATUS(EFIAPI *RECOVERY_CAPABILITY_QUERY)(RECOVERY_CAPABILITY_PROTOCOL *self, UINT32 *capable);
struct RECOVERY_CAPABILITY_PROTOCOL {
  UINT8 opaque[20];
  RECOVERY_CAPABILITY_QUERY IsRecoveryCapable;
};
static_assert(__builtin_offsetof(RECOVERY_CAPABILITY_PROTOCOL, IsRecoveryCapable) == 20);

// Firmware volumes holding the firmware's own recovery image.
inline constexpr EFI_GUID FIRMWARE_VOLUME_PROTOCOL_GUID = {
    0x389F751F, 0x1838, 0x4388, {0x83, 0x90, 0xCD, 0x81, 0x54, 0xBD, 0x27, 0xF8}};
inline constexpr EFI_GUID FIRMWARE_RECOVERY_VOLUME_MARKER_GUID = {
    0x7AA35A69, 0x506C, 0x444F, {0xA7, 0xAF, 0x69, 0x4B, 0xF5, 0x6F, 0x71, 0xC8}};
inline constexpr EFI_GUID FIRMWARE_RECOVERY_IMAGE_FILE_GUID = {
    0x9EBA2D25, 0xBBE3, 0x4AC2, {0xA2, 0xC6, 0xC8, 0x7F, 0x44, 0xA1, 0x27, 0x8C}};

struct FIRMWARE_VOLUME_PROTOCOL;
typedef EFI_STATUS(EFIAPI *FIRMWARE_VOLUME_READ_FILE)(FIRMWARE_VOLUME_PROTOCOL *self, const EFI_GUID *nameGuid,
                                                      VOID **buffer, UINTN *bufferSize, UINT8 *foundType,
                                                      UINT32 *fileAttributes, UINT32 *authenticationStatus);
struct FIRMWARE_VOLUME_PROTOCOL {
  UINT8 opaque[8];
  FIRMWARE_VOLUME_READ_FILE ReadFile;
};
static_assert(__builtin_offsetof(FIRMWARE_VOLUME_PROTOCOL, ReadFile) == 8);

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
