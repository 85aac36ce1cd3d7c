// The SMBIOS 2.x structures the loader reads, laid out as the published SMBIOS standard has them.
#pragma once
#include "efi/efi_types.h"

#pragma pack(push, 1)

struct SmbiosEntryPoint {
  CHAR8 anchor[4];  // "_SM_"
  UINT8 checksum;
  UINT8 length;
  UINT8 majorVersion;
  UINT8 minorVersion;
  UINT16 maxStructureSize;
  UINT8 revision;
  UINT8 formattedArea[5];
  CHAR8 intermediateAnchor[5];  // "_DMI_"
  UINT8 intermediateChecksum;
  UINT16 tableLength;
  UINT32 tableAddress;
  UINT16 structureCount;
  UINT8 bcdRevision;
};
static_assert(sizeof(SmbiosEntryPoint) == 31);
static_assert(__builtin_offsetof(SmbiosEntryPoint, tableLength) == 0x16);
static_assert(__builtin_offsetof(SmbiosEntryPoint, tableAddress) == 0x18);

struct SmbiosHeader {
  UINT8 type;
  UINT8 length;  // of the formatted area, header included
  UINT16 handle;
};
static_assert(sizeof(SmbiosHeader) == 4);

struct SmbiosSystem {  // type 1
  SmbiosHeader header;
  UINT8 manufacturer;
  UINT8 productName;
  UINT8 version;
  UINT8 serialNumber;
  UINT8 uuid[16];
  UINT8 wakeUpType;
  UINT8 skuNumber;
  UINT8 family;
};
static_assert(sizeof(SmbiosSystem) == 27);
static_assert(__builtin_offsetof(SmbiosSystem, uuid) == 8);

struct SmbiosBaseBoard {  // type 2, the part the loader reads
  SmbiosHeader header;
  UINT8 manufacturer;
  UINT8 product;
  UINT8 version;
  UINT8 serialNumber;
  UINT8 assetTag;
  UINT8 featureFlags;
  UINT8 locationInChassis;
  UINT16 chassisHandle;
  UINT8 boardType;
  UINT8 containedObjectCount;  // the handles follow
};
static_assert(sizeof(SmbiosBaseBoard) == 15);
static_assert(__builtin_offsetof(SmbiosBaseBoard, product) == 5);

struct SmbiosMemoryDevice {  // type 17, as far as the minimum length the loader accepts
  SmbiosHeader header;
  UINT16 physicalArrayHandle;
  UINT16 errorInformationHandle;
  UINT16 totalWidth;
  UINT16 dataWidth;
  UINT16 size;  // 0xFFFF unknown; bit 15: in kilobytes, else megabytes
  UINT8 formFactor;
  UINT8 deviceSet;
  UINT8 deviceLocator;
  UINT8 bankLocator;
  UINT8 memoryType;
  UINT16 typeDetail;
  UINT16 speed;
  UINT8 manufacturer;
  UINT8 serialNumber;
  UINT8 assetTag;
  UINT8 partNumber;
  UINT8 attributes;
};
static_assert(sizeof(SmbiosMemoryDevice) == 28);
static_assert(__builtin_offsetof(SmbiosMemoryDevice, size) == 12);

#pragma pack(pop)

constexpr UINT8 kSmbiosTypeSystem = 1;
constexpr UINT8 kSmbiosTypeBaseBoard = 2;
constexpr UINT8 kSmbiosTypeMemoryDevice = 17;
constexpr UINT8 kSmbiosSystemMinimum = 27;
constexpr UINT8 kSmbiosBaseBoardMinimum = 17;
constexpr UINT8 kSmbiosMemoryDeviceMinimum = 28;
