// The ACPI structures the loader reads, laid out as the published ACPI standard has them. Every
// table is read only as far as its own length field reaches.
#pragma once
#include "efi/efi_types.h"

#pragma pack(push, 1)

struct AcpiRootPointer {
  CHAR8 signature[8];  // "RSD PTR "
  UINT8 checksum;
  CHAR8 oemId[6];
  UINT8 revision;  // 0: ACPI 1.0, RSDT only; 2 and later: XSDT
  UINT32 rsdtAddress;
  // From revision 2 on:
  UINT32 length;
  UINT32 xsdtAddressLow;
  UINT32 xsdtAddressHigh;
  UINT8 extendedChecksum;
  UINT8 reserved[3];
};
static_assert(sizeof(AcpiRootPointer) == 36);
static_assert(__builtin_offsetof(AcpiRootPointer, revision) == 15);
static_assert(__builtin_offsetof(AcpiRootPointer, rsdtAddress) == 16);
static_assert(__builtin_offsetof(AcpiRootPointer, xsdtAddressLow) == 24);
constexpr UINTN kAcpiRootPointerV1Size = 20;

struct AcpiTableHeader {
  CHAR8 signature[4];
  UINT32 length;  // of the whole table, header included
  UINT8 revision;
  UINT8 checksum;
  CHAR8 oemId[6];
  CHAR8 oemTableId[8];
  UINT32 oemRevision;
  UINT32 creatorId;
  UINT32 creatorRevision;
};
static_assert(sizeof(AcpiTableHeader) == 36);
static_assert(__builtin_offsetof(AcpiTableHeader, length) == 4);
static_assert(__builtin_offsetof(AcpiTableHeader, revision) == 8);
static_assert(__builtin_offsetof(AcpiTableHeader, oemTableId) == 16);
static_assert(__builtin_offsetof(AcpiTableHeader, oemRevision) == 24);

// The part of the FADT the loader reads; the fields in between are other hardware facts.
struct AcpiFadtPrefix {
  AcpiTableHeader header;
  UINT32 firmwareControl;  // FACS
  UINT32 dsdt;
};
static_assert(sizeof(AcpiFadtPrefix) == 44);
static_assert(__builtin_offsetof(AcpiFadtPrefix, firmwareControl) == 36);
static_assert(__builtin_offsetof(AcpiFadtPrefix, dsdt) == 40);
constexpr UINTN kFadtExtendedFacsOffset = 132;  // 64-bit, from revision 3 on
constexpr UINTN kFadtExtendedDsdtOffset = 140;  // 64-bit, from revision 3 on

struct AcpiFacsPrefix {
  CHAR8 signature[4];  // "FACS"
  UINT32 length;
  UINT32 hardwareSignature;
};
static_assert(sizeof(AcpiFacsPrefix) == 12);
static_assert(__builtin_offsetof(AcpiFacsPrefix, hardwareSignature) == 8);

struct AcpiMcfgAllocation {
  UINT32 baseAddressLow;
  UINT32 baseAddressHigh;
  UINT16 segment;
  UINT8 startBus;
  UINT8 endBus;
  UINT32 reserved;
};
static_assert(sizeof(AcpiMcfgAllocation) == 16);

struct AcpiMcfg {
  AcpiTableHeader header;
  UINT8 reserved[8];
  AcpiMcfgAllocation first;
};
static_assert(sizeof(AcpiMcfg) == 60);
static_assert(__builtin_offsetof(AcpiMcfg, first) == 44);
static_assert(__builtin_offsetof(AcpiMcfg, first.startBus) == 54);
static_assert(__builtin_offsetof(AcpiMcfg, first.endBus) == 55);

#pragma pack(pop)
