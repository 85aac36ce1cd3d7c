// A boot from a RAM-disk image: the firmware names the image's memory in a memory-mapped
// node of the boot device path and its size in a vendor node after it; the image begins
// with a one-page table of its extents, which the kernel reads in place.
#include "firmware/device_path.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "handoff/chosen.h"

namespace {

constexpr UINT8 MSG_VENDOR_DP = 10;

struct MemoryMappedNode {
  EFI_DEVICE_PATH_PROTOCOL header;
  UINT32 memoryType;
  UINT8 startAddress[8];  // unaligned inside the node
  UINT8 endAddress[8];    // inclusive
} __attribute__((packed));
static_assert(sizeof(MemoryMappedNode) == 24);

struct RamDiskSizeNode {
  EFI_DEVICE_PATH_PROTOCOL header;
  EFI_GUID guid;
  UINT8 size[8];
} __attribute__((packed));
static_assert(sizeof(RamDiskSizeNode) == 28);
static_assert(__builtin_offsetof(RamDiskSizeNode, size) == 20);

constexpr UINT32 kExtentSignature = 0x444D4152;     // "RAMD"
constexpr UINT32 kExtentSubSignature = 0x544E5458;  // "XTNT"
constexpr UINT32 kExtentVersion = 0x00010000;
constexpr UINT32 kMaxExtents = 254;
constexpr UINTN kExtentSize = 16;

// The first page of the image. The image's start comes from the device path and need not
// be aligned, so its words are read bytewise.
constexpr UINTN kHeaderSize = 4096;
constexpr UINTN kCountOffset = 12;
constexpr UINTN kVersionOffset = 8;
constexpr UINTN kExtentsOffset = 16;
constexpr UINTN kTrailingMagicOffset = 4088;
static_assert(kExtentsOffset + kMaxExtents * kExtentSize <= kTrailingMagicOffset);

UINT32 ReadWord(const UINT8 *p) {
  UINT32 value;
  MemCopy(&value, p, sizeof value);
  return value;
}

UINT64 ReadUnaligned64(const UINT8 *p) {
  UINT64 value;
  MemCopy(&value, p, sizeof value);
  return value;
}

bool HasMagic(const UINT8 *p) { return ReadWord(p) == kExtentSignature && ReadWord(p + 4) == kExtentSubSignature; }

// The header's first byte when the range can hold it and it checks out; its extent count
// in *countOut.
const UINT8 *ExtentHeader(const MemoryMappedNode *node, UINT32 *countOut) {
  const UINT64 start = ReadUnaligned64(node->startAddress);
  const UINT64 end = ReadUnaligned64(node->endAddress);
  if (end < start || end - start < kHeaderSize - 1) return nullptr;
  // Beyond what the 32-bit loader can address.
  if (start > 0xFFFFFFFFull - kHeaderSize + 1) return nullptr;
  const auto *header = static_cast<const UINT8 *>(PhysToPtr(start));
  if (!HasMagic(header) || !HasMagic(header + kTrailingMagicOffset)) return nullptr;
  if (ReadWord(header + kVersionOffset) != kExtentVersion) return nullptr;
  const UINT32 count = ReadWord(header + kCountOffset);
  if (count > kMaxExtents) return nullptr;
  *countOut = count;
  return header;
}

bool IsRamDiskSizeNode(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN length) {
  return node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_VENDOR_DP &&
         length >= __builtin_offsetof(RamDiskSizeNode, size) &&
         MemCompare(reinterpret_cast<const UINT8 *>(node) + __builtin_offsetof(RamDiskSizeNode, guid),
                    &RAM_DISK_SIZE_NODE_GUID, sizeof(EFI_GUID)) == 0;
}

}  // namespace

void PublishRamDiskProperties(DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath) {
  const MemoryMappedNode *memory = nullptr;
  const RamDiskSizeNode *size = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = bootDevicePath; node && !DevicePathStopsAt(node);
       node = DevicePathNextNode(node)) {
    const UINTN length = DevicePathNodeLength(node);
    if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_MEMMAP_DP) {
      if (length >= sizeof(MemoryMappedNode)) memory = reinterpret_cast<const MemoryMappedNode *>(node);
    } else if (IsRamDiskSizeNode(node, length)) {
      if (length >= sizeof(RamDiskSizeNode)) size = reinterpret_cast<const RamDiskSizeNode *>(node);
      break;
    }
  }
  if (!memory || !size || ReadUnaligned64(size->size) == 0) return;
  UINT32 count = 0;
  const UINT8 *header = ExtentHeader(memory, &count);
  if (!header) return;
  // Without them the kernel finds no RAM disk; the boot goes on either way.
  (void)DeviceTreeAddProperty(chosen, "boot-ramdmg-extents", header + kExtentsOffset,
                              static_cast<UINT32>(count * kExtentSize), false);
  (void)DeviceTreeAddProperty(chosen, "boot-ramdmg-size", size->size, sizeof size->size, false);
}
