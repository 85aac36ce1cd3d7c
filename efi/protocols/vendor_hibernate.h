// Vendor firmware protocols the hibernation resume calls: an asynchronous block read and
// the platform controller's keys. Only the GUIDs and the functions called are fixed.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID ASYNC_BLOCK_READ_PROTOCOL_GUID = {
    0x5B27263B, 0x9083, 0x415E, {0x88, 0x9E, 0x64, 0x32, 0xCA, 0xA9, 0xB8, 0x13}};
inline constexpr EFI_GUID CONTROLLER_KEY_PROTOCOL_GUID = {
    0x17407E5A, 0xAF6C, 0x4EE8, {0x98, 0xA8, 0x00, 0x21, 0x04, 0x53, 0xCD, 0xD9}};

struct ASYNC_BLOCK_READ_PROTOCOL;
// Starts reading byteCount bytes from block lba; the buffer fills while the caller goes on.
typedef EFI_STATUS(EFIAPI *ASYNC_BLOCK_READ_START)(ASYNC_BLOCK_READ_PROTOCOL *self, UINT32 mediaId, UINT64 lba,
                                                   UINTN byteCount, VOID *buffer);
// Success once the read started last is complete.
typedef EFI_STATUS(EFIAPI *ASYNC_BLOCK_READ_POLL)(ASYNC_BLOCK_READ_PROTOCOL *self);
struct ASYNC_BLOCK_READ_PROTOCOL {
  ASYNC_BLOCK_READ_START StartRead;
  ASYNC_BLOCK_READ_POLL PollRead;
};
static_assert(__builtin_offsetof(ASYNC_BLOCK_READ_PROTOCOL, PollRead) == 4);

struct CONTROLLER_KEY_PROTOCOL;
// Reads the value named by a four-character code (as a 32-bit number) into size bytes.
typedef EFI_STATUS(EFIAPI *CONTROLLER_KEY_READ)(CONTROLLER_KEY_PROTOCOL *self, UINT32 key, UINT32 size, VOID *buffer);
struct CONTROLLER_KEY_PROTOCOL {
  UINT8 opaque[8];
  CONTROLLER_KEY_READ ReadKey;
};
static_assert(__builtin_offsetof(CONTROLLER_KEY_PROTOCOL, ReadKey) == 8);

constexpr UINT32 CONTROLLER_KEY_HBKP = 0x48424B50;
constexpr UINT32 CONTROLLER_KEY_MSWR = 0x4D535772;
constexpr UINT32 CONTROLLER_KEY_MSPS = 0x4D535053;
