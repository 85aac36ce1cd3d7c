// The hibernation image as the kernel wrote it: its 512-byte header (little-endian; only
// the fields the loader uses are named), followed by the extent list, the restore code, the
// preview and the wired pages of the image's first part.
#pragma once
#include "efi/efi.h"

constexpr UINTN HIBERNATE_HEADER_SIZE = 512;
constexpr UINT32 HIBERNATE_SIGNATURE = 0x73696D65;
constexpr UINTN HIBERNATE_EXTENTS_OFFSET = 0x1E0;
constexpr UINT32 HIBERNATE_OPTION_COLOUR = 2;    // handed to the preview display
constexpr UINT32 HIBERNATE_OPTION_PROGRESS = 4;  // draw a progress bar
constexpr UINT32 HIBERNATE_NO_GRAPHICS = 8;      // written back: no graphics handed over

struct HibernationImageHeader {
  UINT8 unused00[8];
  UINT64 imageSize;  // of the first part, header included
  UINT32 restorePage;
  UINT32 unused14;
  UINT64 sampleBase;  // of the restore code's checksum
  UINT32 restorePageCount;
  UINT32 restoreEntryOffset;
  UINT8 unused28[24];
  UINT32 restoreChecksum;  // written by the loader
  UINT8 unused44[20];
  UINT32 signature;
  UINT32 unused5C;
  UINT32 runtimePage;
  UINT32 runtimePageCount;
  UINT64 runtimeVirtualPage;
  UINT8 unused70[8];
  UINT64 encryptStart;  // 0: nothing is encrypted
  UINT64 machineSignature;
  UINT32 previewSize;  // 0: no preview
  UINT32 previewOffset;
  UINT8 unused90[12];
  UINT32 controllerWake;     // written by the loader
  UINT32 handoffPage;        // written by the loader
  UINT32 handoffPageCount;   // written by the loader
  UINT32 systemTableOffset;  // written by the loader: within the runtime area
  UINT32 unusedAC;
  UINT32 graphicsOptions;  // HIBERNATE_OPTION_* in, HIBERNATE_NO_GRAPHICS or 0 out
  UINT32 sleepTime;        // seconds since 1970
  UINT8 unusedB8[276];
  // 64-bit values at offsets that are not 8-byte aligned, as two halves.
  UINT32 encryptEnd[2];
  UINT32 partitionOffset[2];  // of the partition on the disk, for the asynchronous read
  UINT32 extentListSize;
  // The extent list starts here and runs on past the header.
};
static_assert(sizeof(HibernationImageHeader) == HIBERNATE_EXTENTS_OFFSET);
static_assert(__builtin_offsetof(HibernationImageHeader, imageSize) == 0x08);
static_assert(__builtin_offsetof(HibernationImageHeader, restorePage) == 0x10);
static_assert(__builtin_offsetof(HibernationImageHeader, sampleBase) == 0x18);
static_assert(__builtin_offsetof(HibernationImageHeader, restorePageCount) == 0x20);
static_assert(__builtin_offsetof(HibernationImageHeader, restoreEntryOffset) == 0x24);
static_assert(__builtin_offsetof(HibernationImageHeader, restoreChecksum) == 0x40);
static_assert(__builtin_offsetof(HibernationImageHeader, signature) == 0x58);
static_assert(__builtin_offsetof(HibernationImageHeader, runtimePage) == 0x60);
static_assert(__builtin_offsetof(HibernationImageHeader, runtimePageCount) == 0x64);
static_assert(__builtin_offsetof(HibernationImageHeader, runtimeVirtualPage) == 0x68);
static_assert(__builtin_offsetof(HibernationImageHeader, encryptStart) == 0x78);
static_assert(__builtin_offsetof(HibernationImageHeader, machineSignature) == 0x80);
static_assert(__builtin_offsetof(HibernationImageHeader, previewSize) == 0x88);
static_assert(__builtin_offsetof(HibernationImageHeader, previewOffset) == 0x8C);
static_assert(__builtin_offsetof(HibernationImageHeader, controllerWake) == 0x9C);
static_assert(__builtin_offsetof(HibernationImageHeader, handoffPage) == 0xA0);
static_assert(__builtin_offsetof(HibernationImageHeader, handoffPageCount) == 0xA4);
static_assert(__builtin_offsetof(HibernationImageHeader, systemTableOffset) == 0xA8);
static_assert(__builtin_offsetof(HibernationImageHeader, graphicsOptions) == 0xB0);
static_assert(__builtin_offsetof(HibernationImageHeader, sleepTime) == 0xB4);
static_assert(__builtin_offsetof(HibernationImageHeader, encryptEnd) == 0x1CC);
static_assert(__builtin_offsetof(HibernationImageHeader, partitionOffset) == 0x1D4);
static_assert(__builtin_offsetof(HibernationImageHeader, extentListSize) == 0x1DC);

inline UINT64 HibernateJoin(const UINT32 halves[2]) { return (static_cast<UINT64>(halves[1]) << 32) | halves[0]; }

struct HibernationExtent {
  UINT64 diskOffset;
  UINT64 length;
};
static_assert(sizeof(HibernationExtent) == 16);
