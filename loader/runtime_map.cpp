// The runtime mapping: slots, the firmware's switch to the new addresses, the move, the
// system table's pointers, the 64-bit tables and the rewritten map.
#include "loader/runtime_map.h"

#include "crypto/crc32.h"
#include "firmware/firmware_refs.h"
#include "arch/image_state.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "devicetree/flat_tree_addresses.h"
#include "machine/smbios.h"
#include "firmware/memory_map.h"
#include "loader/runtime_thunk.h"

namespace {

constexpr UINT64 kPage = EFI_PAGE_SIZE;
constexpr UINT64 kFirst64BitAddress = 0x100000000ULL;

struct RuntimeArea {
  UINT64 physical;
  UINT64 end;
  UINT64 highOffset;  // kernel virtual = physical + highOffset inside the window
  bool longMode;
};

// A flattened tree whose firmware addresses follow the next move (none for a resume).
struct TreeToFollow {
  void *tree;
  UINT32 length;
};
IMAGE_STATE constinit TreeToFollow gTreeToFollow = {};

struct Map {
  EFI_MEMORY_DESCRIPTOR *first;
  UINTN *size;
  UINTN capacity;  // bytes the buffer holds; the cuts append within it
  UINTN descriptorSize;
  UINTN Count() const { return *size / descriptorSize; }
  EFI_MEMORY_DESCRIPTOR &operator[](UINTN i) const { return *MemoryDescriptorAt(first, i, descriptorSize); }
};

bool IsRuntime(const EFI_MEMORY_DESCRIPTOR &d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }
bool IsRuntimeMemory(const EFI_MEMORY_DESCRIPTOR &d) {
  return d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData;
}
UINT64 Slot(const EFI_MEMORY_DESCRIPTOR &d) { return KernelVirtualToPhysical(d.VirtualStart); }
// Only a region that was given a slot moves: runtime memory without the runtime mark keeps
// whatever virtual start the firmware left in it, which names no slot.
bool Moves(const EFI_MEMORY_DESCRIPTOR &d) { return IsRuntime(d) && IsRuntimeMemory(d) && Slot(d) != d.PhysicalStart; }

// Consecutive slots in map order from the start of the area. The firmware is given the
// slots' physical addresses in 64-bit mode, the kernel's addresses otherwise.
[[nodiscard]] EFI_STATUS AssignSlots(const Map &map, const RuntimeArea &area, UINT64 virtualStart, UINT64 *pagesOut) {
  UINT64 cursor = virtualStart;
  UINT64 pages = 0;
  for (UINTN i = 0; i < map.Count(); ++i) {
    EFI_MEMORY_DESCRIPTOR &d = map[i];
    if (d.Type == EfiReservedMemoryType) d.Attribute &= ~EFI_MEMORY_RUNTIME;
    if (!IsRuntime(d)) continue;
    if (KernelVirtualToPhysical(cursor) < area.physical) return EFI_NO_MAPPING;
    const UINT64 next = cursor + d.NumberOfPages * kPage;
    if (KernelVirtualToPhysical(next) > area.end) return EFI_NO_MAPPING;
    pages += d.NumberOfPages;
    d.VirtualStart = area.longMode ? KernelVirtualToPhysical(cursor) : cursor;
    cursor = next;
  }
  *pagesOut = pages;
  return EFI_SUCCESS;
}

void MoveRegions(const Map &map) {
  for (UINTN i = 0; i < map.Count(); ++i) {
    const EFI_MEMORY_DESCRIPTOR &d = map[i];
    if (!Moves(d)) continue;
    const UINTN bytes = static_cast<UINTN>(d.NumberOfPages * kPage);
    MemCopy(PhysToPtr(Slot(d)), PhysToPtr(d.PhysicalStart), bytes);
    MemFill(PhysToPtr(d.PhysicalStart), 0, bytes);
  }
}

// The runtime-memory region with a slot that held the address before the move.
const EFI_MEMORY_DESCRIPTOR *RegionHolding(const Map &map, UINT64 address) {
  for (UINTN i = 0; i < map.Count(); ++i)
    if (IsRuntime(map[i]) && IsRuntimeMemory(map[i]) && MemoryDescriptorHolds(map[i], address)) return &map[i];
  return nullptr;
}

UINT64 Relocated(const EFI_MEMORY_DESCRIPTOR &d, UINT64 address) { return d.VirtualStart - d.PhysicalStart + address; }

// A pointer into a moved region is given the address the firmware now uses for it.
UINT64 ConvertedPointer(const RuntimeArea &area, const EFI_MEMORY_DESCRIPTOR &d, UINT64 pointer) {
  const UINT64 converted = Relocated(d, pointer);
  return area.longMode ? KernelVirtualToPhysical(converted) : converted;
}

// The SMBIOS entry point names its structure table by address; a table that moved is
// named by its new address, as the configuration entries are.
void FollowSmbiosTable(const Map &map, const RuntimeArea &area, UINT64 entryPoint) {
  void *ep = PhysToPtr(entryPoint);
  UINT32 table = 0;
  if (!SmbiosTableAddress(ep, &table)) return;
  const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(map, table);
  if (!d) return;
  const UINT64 converted = ConvertedPointer(area, *d, table);
  if (converted >> 32) return;  // the field is 32 bits wide
  SmbiosSetTableAddress(ep, static_cast<UINT32>(converted));
}

struct MoveView {
  const Map *map;
  const RuntimeArea *area;
};

UINT64 ConvertThroughMove(void *context, UINT64 address) {
  const auto *view = static_cast<const MoveView *>(context);
  const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(*view->map, address);
  return d ? ConvertedPointer(*view->area, *d, address) : address;
}

// Where the loader reaches what a pointer names after the move. A pointer into an old region
// is followed to its slot; one the firmware converted itself in SetVirtualAddressMap names a
// slot through the address the firmware was given for it; anything else was not moved.
UINT64 ReachableAfterMove(const Map &map, const RuntimeArea &area, UINT64 pointer) {
  if (const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(map, pointer)) return Slot(*d) + (pointer - d->PhysicalStart);
  for (UINTN i = 0; i < map.Count(); ++i) {
    const EFI_MEMORY_DESCRIPTOR &d = map[i];
    if (!IsRuntime(d) || !IsRuntimeMemory(d)) continue;
    const UINT64 given = area.longMode ? Slot(d) : d.VirtualStart;
    if (pointer >= given && pointer - given < d.NumberOfPages * kPage) return Slot(d) + (pointer - given);
  }
  return pointer;
}

// The system table follows its region, then its configuration pointer and vendor tables.
void RelocateSystemTable(const Map &map, const RuntimeArea &area, UINT64 *holder) {
  if (const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(map, *holder)) {
    *holder = KernelVirtualToPhysical(Relocated(*d, *holder));
    gST = static_cast<EFI_SYSTEM_TABLE *>(PhysToPtr(*holder));
    gRT = gST->RuntimeServices;
  }
  auto *system = static_cast<EFI_SYSTEM_TABLE *>(PhysToPtr(*holder));
  const UINT64 array = PtrToPhys(system->ConfigurationTable);
  const UINT64 arrayNow = ReachableAfterMove(map, area, array);
  if (const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(map, array))
    system->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE *>(PhysToPtr(ConvertedPointer(area, *d, array)));
  if (!arrayNow) return;
  auto *entries = static_cast<EFI_CONFIGURATION_TABLE *>(PhysToPtr(arrayNow));
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    const UINT64 table = PtrToPhys(entries[i].VendorTable);
    const UINT64 tableNow = ReachableAfterMove(map, area, table);
    if (const EFI_MEMORY_DESCRIPTOR *d = RegionHolding(map, table))
      entries[i].VendorTable = PhysToPtr(ConvertedPointer(area, *d, table));
    if (tableNow && GuidEqual(entries[i].VendorGuid, EFI_SMBIOS_TABLE_GUID)) FollowSmbiosTable(map, area, tableNow);
  }
}

// Each cut appends at most a head and a tail: a slot starts inside its holder when a
// runtime region that keeps its place took the slot before it, or when another descriptor
// of the firmware's map overlaps the area. The thunk's code is one more cut.
bool RoomForTheCuts(const Map &map, BOOLEAN rewrite, bool longMode) {
  UINTN cuts = longMode && RuntimeThunkWhere().code ? 1 : 0;
  if (rewrite)
    for (UINTN i = 0; i < map.Count(); ++i) cuts += Moves(map[i]) ? 1 : 0;
  return *map.size <= map.capacity && (map.capacity - *map.size) / map.descriptorSize / 2 >= cuts;
}

// Old places become free memory; each slot is cut out of the runtime area's descriptor and
// described as the region it now holds. A cut that does not fit the buffer ends it: a
// firmware map with runtime memory over the area itself splits moving regions into more
// moving pieces than RoomForTheCuts counts.
[[nodiscard]] EFI_STATUS RewriteMap(const Map &map, BOOLEAN rewrite) {
  for (UINTN i = 0; i < map.Count(); ++i) {  // pieces appended meanwhile are visited too
    EFI_MEMORY_DESCRIPTOR &d = map[i];
    if (!Moves(d)) continue;
    if (!rewrite) {
      d.PhysicalStart = Slot(d);
      continue;
    }
    const EFI_MEMORY_DESCRIPTOR region = d;
    d.Type = EfiConventionalMemory;
    d.Attribute &= ~EFI_MEMORY_RUNTIME;
    d.VirtualStart = 0;
    EFI_MEMORY_DESCRIPTOR *slot = nullptr;
    const EFI_STATUS status = CarveMemoryDescriptor(map.first, map.size, map.capacity, map.descriptorSize, &slot,
                                                    Slot(region), region.NumberOfPages);
    if (EFI_ERROR(status)) {
      d = region;
      return status;
    }
    if (slot) {
      slot->Attribute |= EFI_MEMORY_RUNTIME;
      slot->VirtualStart = region.VirtualStart;
      slot->Type = region.Type;
    } else {
      // A slot outside the map: rather than lose the region, its descriptor follows it.
      d = region;
      d.PhysicalStart = Slot(region);
    }
  }
  return EFI_SUCCESS;
}

void FollowTree(const TreeToFollow &tree, const Map &map, const RuntimeArea &area) {
  if (!tree.tree) return;
  MoveView view{&map, &area};
  FlatTreeConvertFirmwareAddresses(tree.tree, tree.length, ConvertThroughMove, &view);
}

// The thunk's code is allocated as runtime data, because some firmware refuses a virtual map
// holding any runtime code but its own. The kernel maps runtime data without execute
// permission, so its map shows the thunk's pages, wherever they now are, as runtime code.
[[nodiscard]] EFI_STATUS DescribeThunkCodeAsCode(const Map &map) {
  const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
  if (!thunk.code) return EFI_SUCCESS;
  EFI_MEMORY_DESCRIPTOR *code = nullptr;
  const EFI_STATUS status = CarveMemoryDescriptor(map.first, map.size, map.capacity, map.descriptorSize, &code,
                                                  PtrToPhys(thunk.code), thunk.codePages);
  if (EFI_ERROR(status)) return status;
  if (code && IsRuntime(*code) && code->Type == EfiRuntimeServicesData) code->Type = EfiRuntimeServicesCode;
  return EFI_SUCCESS;
}

void UpdateHeaderChecksum(UINT64 tableAddress) {
  auto *header = static_cast<EFI_TABLE_HEADER *>(PhysToPtr(tableAddress));
  header->CRC32 = 0;
  header->CRC32 = Crc32(0, header, header->HeaderSize);
}

}  // namespace

void RuntimeMapFollowTree(void *tree, UINT32 length) { gTreeToFollow = {tree, length}; }

EFI_STATUS MapRuntimeServices(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity, UINTN descriptorSize,
                              UINT32 descriptorVersion, UINT64 runtimePhysical, UINT64 runtimePages,
                              UINT64 runtimeVirtual, UINT64 *systemTableHolder, BOOLEAN rewrite,
                              const KernelImageInfo *kernel) {
  // The tree is followed by this mapping only, whatever its outcome.
  const TreeToFollow tree = gTreeToFollow;
  gTreeToFollow = {};
  if (!map || !mapSize || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || !systemTableHolder || !*systemTableHolder)
    return EFI_INVALID_PARAMETER;
  const Map descriptors{map, mapSize, mapCapacity, descriptorSize};
  RuntimeArea area{runtimePhysical, runtimePhysical + runtimePages * kPage, 0, runtimeVirtual >= kFirst64BitAddress};
  if (area.longMode) area.highOffset = runtimeVirtual - KernelVirtualToPhysical(runtimeVirtual);

  UINT64 runtimeRegionPages = 0;
  EFI_STATUS status = AssignSlots(descriptors, area, runtimeVirtual, &runtimeRegionPages);
  if (EFI_ERROR(status)) return status;
  // Known before the firmware is switched and anything moves, so a short buffer stops here
  // (there is no console by now: the status is the message).
  if (!RoomForTheCuts(descriptors, rewrite, area.longMode)) return EFI_BUFFER_TOO_SMALL;
  if (area.longMode) RecordIdlePml4(kernel);

  if (runtimeRegionPages) {
    if (!gRT || EFI_ERROR(gRT->SetVirtualAddressMap(*mapSize, descriptorSize, descriptorVersion, map)))
      return EFI_NO_MAPPING;
    if (area.longMode) {
      for (UINTN i = 0; i < descriptors.Count(); ++i)
        if (IsRuntime(descriptors[i])) descriptors[i].VirtualStart += area.highOffset;
    }
  } else {
    auto *system = static_cast<EFI_SYSTEM_TABLE *>(PhysToPtr(*systemTableHolder));
    system->RuntimeServices = nullptr;
    if (system == gST) gRT = nullptr;
  }

  MoveRegions(descriptors);
  RelocateSystemTable(descriptors, area, systemTableHolder);
  FollowTree(tree, descriptors, area);
  if (area.longMode) {
    status = BuildThunkTables(systemTableHolder, area.highOffset);
    if (EFI_ERROR(status)) return status;
  }
  status = RewriteMap(descriptors, rewrite);
  if (!EFI_ERROR(status) && area.longMode) status = DescribeThunkCodeAsCode(descriptors);
  if (EFI_ERROR(status)) return status;
  UpdateHeaderChecksum(*systemTableHolder);
  return EFI_SUCCESS;
}
