// The firmware records a 64-bit kernel sees: the memory map's descriptors and the 64-bit
// system table, runtime-services table and configuration array that the loader builds in
// front of its runtime thunk. Function entries are kept as plain addresses; they are
// called only through RuntimeCall (runtime_call.h).
#pragma once
#include "e2e/testkernel/kernel_types.h"

// The three number fields are stored low byte first while data4 is a plain byte string, so
// printing reverses the bytes of the first three groups only.
struct EfiGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(EfiGuid) == 16);

struct EfiTableHeader {
  uint64_t signature;
  uint32_t revision;
  // How many bytes the checksum covers, counted from the table's start; it takes in the fields
  // after this header too.
  uint32_t headerSize;
  // At offset 8 + 4 + 4 = 16. TableHeaderCrc32 counts these four bytes as zero, since a checksum
  // cannot cover itself.
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(EfiTableHeader) == 24);

// Pointer fields are plain 64-bit integers, so following one takes a conversion with At, after
// Mapped has accepted its range.
struct EfiSystemTable64 {
  EfiTableHeader header;
  uint64_t firmwareVendor;  // UCS-2 text
  uint32_t firmwareRevision;
  // Fills offsets 36 to 39, so that the 64-bit handle after it starts at 40.
  uint32_t reserved36;
  uint64_t consoleInHandle;
  uint64_t conIn;
  uint64_t consoleOutHandle;
  uint64_t conOut;
  uint64_t standardErrorHandle;
  uint64_t stdErr;
  uint64_t runtimeServices;
  uint64_t bootServices;
  // Counts the 24-byte EfiConfigurationEntry64 records in the array at configurationTable.
  uint64_t numberOfTableEntries;
  uint64_t configurationTable;
};
static_assert(sizeof(EfiSystemTable64) == 120);
static_assert(__builtin_offsetof(EfiSystemTable64, firmwareVendor) == 24);
static_assert(__builtin_offsetof(EfiSystemTable64, firmwareRevision) == 32);
static_assert(__builtin_offsetof(EfiSystemTable64, consoleInHandle) == 40);
static_assert(__builtin_offsetof(EfiSystemTable64, runtimeServices) == 88);
static_assert(__builtin_offsetof(EfiSystemTable64, bootServices) == 96);
static_assert(__builtin_offsetof(EfiSystemTable64, numberOfTableEntries) == 104);
static_assert(__builtin_offsetof(EfiSystemTable64, configurationTable) == 112);

// The table ends after UpdateCapsule: the two query services are not offered.
struct EfiRuntimeServices64 {
  EfiTableHeader header;
  // The entries are found by position: entry n, counted from 0, lies at 24 + 8 * n, which puts
  // setVirtualAddressMap (n = 4) at 56. Reordering them would call the wrong service.
  uint64_t getTime;
  uint64_t setTime;
  uint64_t getWakeupTime;
  uint64_t setWakeupTime;
  uint64_t setVirtualAddressMap;
  uint64_t convertPointer;
  uint64_t getVariable;
  uint64_t getNextVariableName;
  uint64_t setVariable;
  uint64_t getNextHighMonotonicCount;
  uint64_t resetSystem;
  uint64_t updateCapsule;
};
// A 24-byte header and twelve 8-byte entries: 24 + 12 * 8 = 120.
static_assert(sizeof(EfiRuntimeServices64) == 120);
static_assert(__builtin_offsetof(EfiRuntimeServices64, getTime) == 24);
static_assert(__builtin_offsetof(EfiRuntimeServices64, setVirtualAddressMap) == 56);
static_assert(__builtin_offsetof(EfiRuntimeServices64, getVariable) == 72);
static_assert(__builtin_offsetof(EfiRuntimeServices64, resetSystem) == 104);
static_assert(__builtin_offsetof(EfiRuntimeServices64, updateCapsule) == 112);

struct EfiConfigurationEntry64 {
  EfiGuid vendorGuid;
  uint64_t vendorTable;
};
static_assert(sizeof(EfiConfigurationEntry64) == 24);

// Firmware may space its descriptors wider than this struct, so a map has to be walked by the
// descriptor size reported with it, not by sizeof.
struct EfiMemoryDescriptor {
  uint32_t type;
  uint32_t pad;
  uint64_t physicalStart;
  uint64_t virtualStart;
  // Counted in 4 KiB units: 3 pages cover 0x3000 bytes.
  uint64_t numberOfPages;
  uint64_t attribute;
};
static_assert(sizeof(EfiMemoryDescriptor) == 40);
static_assert(__builtin_offsetof(EfiMemoryDescriptor, physicalStart) == 8);
static_assert(__builtin_offsetof(EfiMemoryDescriptor, virtualStart) == 16);
static_assert(__builtin_offsetof(EfiMemoryDescriptor, numberOfPages) == 24);
static_assert(__builtin_offsetof(EfiMemoryDescriptor, attribute) == 32);

struct EfiTime {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t pad1;
  uint32_t nanosecond;
  // Minutes relative to UTC, from -1440 to 1440, or 2047 when no zone is specified; hence the
  // signed type.
  int16_t timeZone;
  uint8_t daylight;
  uint8_t pad2;
};
static_assert(sizeof(EfiTime) == 16);

struct EfiTimeCapabilities {
  uint32_t resolution;
  uint32_t accuracy;
  uint8_t setsToZero;
};
// The fields take 9 bytes, rounded up to 12 by the alignment of the 32-bit members.
static_assert(sizeof(EfiTimeCapabilities) == 12);

// The low byte, 0x49, is the first in memory, so the text reads backwards in the number.
constexpr uint64_t kEfiSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kEfiRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr uint32_t kEfiMemoryLoaderData = 2;
constexpr uint32_t kEfiMemoryRuntimeServicesCode = 5;
constexpr uint32_t kEfiMemoryRuntimeServicesData = 6;
// A memory attribute bit, not a status, although its value equals kEfiError.
constexpr uint64_t kEfiMemoryRuntime = 0x8000000000000000ULL;
// The variable attributes are bits to be combined: 1 | 2 | 4 = 7 is a stored variable visible both
// before and after boot services end.
constexpr uint32_t kEfiVariableNonVolatile = 1;
constexpr uint32_t kEfiVariableBootServiceAccess = 2;
constexpr uint32_t kEfiVariableRuntimeAccess = 4;
constexpr uint32_t kEfiResetShutdown = 2;

// Statuses as a 64-bit caller gets them: the error bit is bit 63.
constexpr uint64_t kEfiError = 0x8000000000000000ULL;
constexpr uint64_t kEfiSuccess = 0;
constexpr uint64_t kEfiUnsupported = kEfiError | 3;
// Comes to 0x8000000000000005. 32-bit firmware has its error bit at 31, so its 0x80000005 compares
// equal only once that bit has been moved to 63.
constexpr uint64_t kEfiBufferTooSmall = kEfiError | 5;
constexpr uint64_t kEfiNotFound = kEfiError | 14;
constexpr uint64_t kEfiInvalidParameter = kEfiError | 2;
constexpr uint64_t kEfiWriteProtected = kEfiError | 8;
