// The system table, runtime-services table and configuration entries as a 64-bit kernel
// reads them: the UEFI layouts of the X64 binding, every pointer 64 bits wide. The loader
// writes these for a 64-bit kernel; it never calls through them.
#pragma once
#include "efi/efi_types.h"

// Addresses are kept as UINT64 because a pointer in this 32-bit program is only 4 bytes. A value
// stored here from a loader pointer must be zero-extended, never sign-extended.
struct EFI_SYSTEM_TABLE64 {
  EFI_TABLE_HEADER Hdr;
  UINT64 FirmwareVendor;
  UINT32 FirmwareRevision;
  // Names the 4 bytes at offset 36 that alignment would leave anyway, so that they can be cleared
  // explicitly and ConsoleInHandle lands on 40.
  UINT32 Pad;
  UINT64 ConsoleInHandle;
  UINT64 ConIn;
  UINT64 ConsoleOutHandle;
  UINT64 ConOut;
  UINT64 StandardErrorHandle;
  UINT64 StdErr;
  UINT64 RuntimeServices;
  UINT64 BootServices;
  // A UINTN on the 64-bit side, hence 8 bytes here. It counts entries, not bytes.
  UINT64 NumberOfTableEntries;
  UINT64 ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE64) == 120);
// UEFI computes this checksum over the table with the CRC32 field itself zero, so it must be
// computed after the last change to any other field.
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, Hdr.CRC32) == 16);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, FirmwareVendor) == 24);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, FirmwareRevision) == 32);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, ConsoleInHandle) == 40);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, StdErr) == 80);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, RuntimeServices) == 88);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, BootServices) == 96);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, NumberOfTableEntries) == 104);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE64, ConfigurationTable) == 112);

struct EFI_RUNTIME_SERVICES64 {
  EFI_TABLE_HEADER Hdr;
  UINT64 GetTime;
  UINT64 SetTime;
  UINT64 GetWakeupTime;
  UINT64 SetWakeupTime;
  UINT64 SetVirtualAddressMap;
  UINT64 ConvertPointer;
  UINT64 GetVariable;
  UINT64 GetNextVariableName;
  UINT64 SetVariable;
  UINT64 GetNextHighMonotonicCount;
  UINT64 ResetSystem;
  UINT64 UpdateCapsule;
};
// The 24-byte header plus twelve 8-byte addresses: 24 + 12 * 8 = 120.
static_assert(sizeof(EFI_RUNTIME_SERVICES64) == 120);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, GetTime) == 24);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, SetWakeupTime) == 48);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, SetVirtualAddressMap) == 56);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, ConvertPointer) == 64);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, GetVariable) == 72);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, ResetSystem) == 104);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES64, UpdateCapsule) == 112);

struct EFI_CONFIGURATION_TABLE64 {
  EFI_GUID VendorGuid;
  UINT64 VendorTable;
};
// A 32-bit EFI_CONFIGURATION_TABLE entry is 20 bytes, so an array cannot be copied whole; each
// entry has to be widened. Entry 2 starts at byte 40 there and at byte 48 here.
static_assert(sizeof(EFI_CONFIGURATION_TABLE64) == 24);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE64, VendorTable) == 16);
