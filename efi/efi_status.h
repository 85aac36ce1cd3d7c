// Status codes of the UEFI specification for a 32-bit UINTN: errors carry the top bit.
#pragma once
#include "efi/efi_types.h"

// The kernel's 64-bit statuses carry this bit at position 63, so zero-extending is not enough:
// 0x8000000E has to become 0x800000000000000E.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS EfiErrorCode(UINTN n) { return EFI_ERROR_BIT | n; }
// Warnings are not errors here: EFI_ERROR(EFI_WARN_DELETE_FAILURE) is false. Code that needs full
// success has to compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErrorCode(28);
// The jump from 28 to 31 follows the specification's numbering; closing the gap would make
// firmware statuses compare wrongly.
constexpr EFI_STATUS EFI_END_OF_FILE = EfiErrorCode(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiErrorCode(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiErrorCode(33);

// Warnings reuse the low numbers with the top bit clear: 2 is this warning, while 0x80000002 is
// EFI_INVALID_PARAMETER. Compare whole values, not the number without its top bit.
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// Pins the composed values at build time: 0x80000000 | 3 = 0x80000003.
static_assert(EFI_UNSUPPORTED == 0x80000003u);
static_assert(EFI_BUFFER_TOO_SMALL == 0x80000005u);
static_assert(EFI_OUT_OF_RESOURCES == 0x80000009u);
