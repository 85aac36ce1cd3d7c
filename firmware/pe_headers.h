// Just enough of the portable-executable headers for the boot debugger.
#pragma once
#include "efi/efi_types.h"

// Overlaid directly on image bytes, so field order and widths must stay as they are. Natural
// alignment leaves no padding: a 4-byte signature and a 20-byte file header put magic at 24. PE32+
// replaces baseOfData and imageBase with one 8-byte base, so the fields from sectionAlignment to
// dllCharacteristics keep their offsets in both formats.
struct PeNtHeaders32 {
  UINT32 signature;  // "PE\0\0"
  UINT16 machine;
  UINT16 numberOfSections;
  UINT32 timeDateStamp;
  UINT32 pointerToSymbolTable;
  UINT32 numberOfSymbols;
  UINT16 sizeOfOptionalHeader;
  UINT16 characteristics;
  // optional header (PE32)
  UINT16 magic;
  UINT8 majorLinkerVersion;
  UINT8 minorLinkerVersion;
  UINT32 sizeOfCode;
  UINT32 sizeOfInitializedData;
  UINT32 sizeOfUninitializedData;
  UINT32 addressOfEntryPoint;
  UINT32 baseOfCode;
  UINT32 baseOfData;
  UINT32 imageBase;
  UINT32 sectionAlignment;
  UINT32 fileAlignment;
  UINT16 majorOperatingSystemVersion;
  UINT16 minorOperatingSystemVersion;
  UINT16 majorImageVersion;
  UINT16 minorImageVersion;
  UINT16 majorSubsystemVersion;
  UINT16 minorSubsystemVersion;
  UINT32 win32VersionValue;
  UINT32 sizeOfImage;
  UINT32 sizeOfHeaders;
  UINT32 checkSum;
  UINT16 subsystem;
  UINT16 dllCharacteristics;
};
// The asserts pin the offsets as 24 plus the position within the optional header, so an inserted
// or resized field stops the build.
static_assert(__builtin_offsetof(PeNtHeaders32, magic) == 24);
static_assert(__builtin_offsetof(PeNtHeaders32, addressOfEntryPoint) == 24 + 16);
static_assert(__builtin_offsetof(PeNtHeaders32, sizeOfImage) == 24 + 56);
static_assert(__builtin_offsetof(PeNtHeaders32, checkSum) == 24 + 64);
static_assert(__builtin_offsetof(PeNtHeaders32, subsystem) == 24 + 68);

// "MZ" read as a little-endian 16-bit value: 'M' is 0x4D, 'Z' is 0x5A.
constexpr UINT16 kDosSignature = 0x5A4D;
constexpr UINT32 kPeSignature = 0x00004550;

const PeNtHeaders32 *FindPeHeaders(const void *image);
UINT32 GetPeImageSize(const void *image);
UINT32 GetPeChecksum(const void *image);
void *GetPeEntryPoint(void *image);
