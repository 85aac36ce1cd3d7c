// A driver block as the loader places one for every extension it loads, announced in
// /chosen/memory-map as "Driver-<address in lowercase hex>" with its address and length:
// this header, then the Info.plist text, the bundle's executable folder (both with their
// NUL) and the executable's x86-64 image, packed in that order. Numbers are 32-bit
// little-endian; addresses are physical; a bundle without an executable has address and
// length 0 for it.
#pragma once
#include "e2e/testkernel/kernel_types.h"

struct DriverBlockHeader {
  uint32_t plistAddress;
  uint32_t plistLength;
  uint32_t executableAddress;
  uint32_t executableLength;
  uint32_t pathAddress;
  uint32_t pathLength;
};
static_assert(sizeof(DriverBlockHeader) == 24);
static_assert(__builtin_offsetof(DriverBlockHeader, plistAddress) == 0);
static_assert(__builtin_offsetof(DriverBlockHeader, plistLength) == 4);
static_assert(__builtin_offsetof(DriverBlockHeader, executableAddress) == 8);
static_assert(__builtin_offsetof(DriverBlockHeader, executableLength) == 12);
static_assert(__builtin_offsetof(DriverBlockHeader, pathAddress) == 16);
static_assert(__builtin_offsetof(DriverBlockHeader, pathLength) == 20);

// A /chosen/memory-map entry's value.
struct MemoryMapEntryValue {
  uint32_t address;
  uint32_t length;
};
static_assert(sizeof(MemoryMapEntryValue) == 8);
static_assert(__builtin_offsetof(MemoryMapEntryValue, length) == 4);

constexpr char kDriverEntryPrefix[] = "Driver-";
constexpr uint32_t kMachOMagic64 = 0xFEEDFACF;
constexpr uint32_t kMachOCpuX86_64 = 0x01000007;
