// The NVRAM records of the panic log, all in the loader's vendor namespace.
#pragma once
#include "efi/efi.h"

// The report comes in up to 16 chunks "DEVU,PanicInfo0000" to "DEVU,PanicInfo000F".
constexpr UINT32 kPanicChunkCount = 16;
// NVRAM stores hold a few tens of KiB; a chunk claiming more is not a report.
constexpr UINTN kPanicChunkMaxSize = 0x10000;

// Name of chunk number (below kPanicChunkCount) in name, which holds 19 units.
constexpr UINTN kPanicChunkNameLength = 19;
VOID PanicChunkName(UINT32 number, CHAR16 name[kPanicChunkNameLength]);

// The panic log: when new reports were seen, as a ring of five times.
constexpr UINT32 kPanicLogSignature = 0x1234;
constexpr UINT32 kPanicLogSlots = 5;
struct PanicInfoLog {
  UINT32 signature;
  UINT32 newestSlot;  // the slot written last
  UINT32 lastCrc;     // CRC-32 of the report counted last
  EFI_TIME panicTimes[kPanicLogSlots];
};
static_assert(sizeof(PanicInfoLog) == 92);
static_assert(__builtin_offsetof(PanicInfoLog, newestSlot) == 4);
static_assert(__builtin_offsetof(PanicInfoLog, lastCrc) == 8);
static_assert(__builtin_offsetof(PanicInfoLog, panicTimes) == 12);

inline constexpr CHAR16 kPanicLogVariable[] = u"DEVU,PanicInfoLog";
constexpr UINT32 kPanicLogAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Shown only when this NVRAM byte has its top bit set.
inline constexpr CHAR16 kPanicAudioVariable[] = u"SystemAudioVolume";
constexpr UINT8 kPanicAudioNoticeBit = 0x80;
