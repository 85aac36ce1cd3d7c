// The ACPI global area is firmware memory the kernel must leave alone. The firmware
// announces it through NVRAM but may have placed it in memory the map calls usable, so
// the final map gets an ACPI NVS range around it.
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/page_rounding.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "machine/platform.h"
#include "machine/platform_facts.h"
#include "machine/platform_variables.h"
#include "firmware/memory_map.h"

namespace {

constexpr UINT32 kFeatureNoAcpiGlobalArea = 0x80000000u;
constexpr UINTN kAcpiGlobalAreaAddressOffset = 24;
constexpr UINT64 kAcpiGlobalStructureBytes = 32;
// Loader code and data, boot-services code and data, conventional memory.
constexpr UINT32 kReclaimableTypes = 0x9E;
constexpr UINT64 kNearStart = 0x4000;
constexpr UINT64 kNearEnd = 0x8000;
constexpr UINT64 kPage = EFI_PAGE_SIZE;

// Descriptor types that are memory, whatever its use; I/O ranges and unusable memory are not.
bool IsMemory(UINT32 type) {
  switch (type) {
    case EfiReservedMemoryType:
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
    case EfiPersistentMemory:
      return true;
    default:
      return false;
  }
}

// The descriptor's length in bytes, saturated: a firmware's page count may be anything.
UINT64 BytesOf(const EFI_MEMORY_DESCRIPTOR &d) {
  return d.NumberOfPages > (~0ULL >> 12) ? ~0ULL : d.NumberOfPages << 12;
}

bool Holds(const EFI_MEMORY_DESCRIPTOR &d, UINT64 start, UINT64 bytes) {
  return start >= d.PhysicalStart && start - d.PhysicalStart <= BytesOf(d) &&
         BytesOf(d) - (start - d.PhysicalStart) >= bytes;
}

bool Overlaps(const EFI_MEMORY_DESCRIPTOR &d, UINT64 start, UINT64 bytes) {
  if (start < d.PhysicalStart) return d.PhysicalStart - start < bytes;
  return start - d.PhysicalStart < BytesOf(d);
}

// The structure the NVRAM pointer names is read only when the firmware's map has it whole
// inside one memory descriptor and no other kind of range over any of it: a stale or
// forged pointer could name a device's registers or nothing at all.
bool StructureIsInMemory(UINT32 pointer) {
  EFI_MEMORY_DESCRIPTOR *taken = nullptr;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  if (EFI_ERROR(GetMemoryMapWithRetry(&taken, &size, &key, &descriptorSize, &version))) return false;
  PoolPtr<EFI_MEMORY_DESCRIPTOR> map(taken);
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  bool held = false;
  for (UINTN i = 0; i < size / descriptorSize; ++i) {
    const EFI_MEMORY_DESCRIPTOR &d = *MemoryDescriptorAt(map.Get(), i, descriptorSize);
    if (!IsMemory(d.Type)) {
      if (Overlaps(d, pointer, kAcpiGlobalStructureBytes)) return false;
    } else if (Holds(d, pointer, kAcpiGlobalStructureBytes)) {
      held = true;
    }
  }
  return held;
}

EFI_MEMORY_DESCRIPTOR *DescriptorAt(EFI_MEMORY_DESCRIPTOR *map, UINTN index, UINTN descriptorSize) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + index * descriptorSize);
}

// Only a well-formed descriptor is cut: page-aligned, ending below 2^64, so the cut's
// arithmetic cannot wrap and the pages it hands out add up to the descriptor's.
bool ContainsReclaimable(const EFI_MEMORY_DESCRIPTOR &d, UINT64 address) {
  if (d.Type >= 32 || !((1u << d.Type) & kReclaimableTypes)) return false;
  if ((d.PhysicalStart & (kPage - 1)) || d.NumberOfPages > (~d.PhysicalStart) / kPage) return false;
  return address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * kPage;
}

struct MapAppender {
  EFI_MEMORY_DESCRIPTOR *map;
  UINTN size;
  UINTN descriptorSize;
  void Append(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute) {
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + size);
    MemFill(d, 0, descriptorSize);
    d->Type = type;
    d->PhysicalStart = start;
    d->VirtualStart = 0;
    d->NumberOfPages = pages;
    d->Attribute = attribute;
    size += descriptorSize;
  }
};

}  // namespace

void ReadFirmwareFeatures() {
  UINT32 features = 0, mask = 0;
  if (EFI_ERROR(VariableReadAtMost(u"FirmwareFeatures", PLATFORM_VENDOR_VARIABLE_GUID, &features, sizeof features)))
    return;
  if (EFI_ERROR(VariableReadAtMost(u"FirmwareFeaturesMask", PLATFORM_VENDOR_VARIABLE_GUID, &mask, sizeof mask))) return;
  if (features & mask & kFeatureNoAcpiGlobalArea) return;
  UINT32 pointer = 0;
  if (EFI_ERROR(VariableReadAtMost(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, &pointer, sizeof pointer)) ||
      !pointer)
    return;
  if (!StructureIsInMemory(pointer)) return;
  MemCopy(&gPlatformFacts.acpiGlobalArea, static_cast<const UINT8 *>(PhysToPtr(pointer)) + kAcpiGlobalAreaAddressOffset,
          sizeof(UINT64));
}

EFI_STATUS ReserveAcpiGlobalArea(EFI_MEMORY_DESCRIPTOR *map, UINTN *size, UINTN capacity, UINTN descriptorSize) {
  const UINT64 area = gPlatformFacts.acpiGlobalArea;
  if (!size) return EFI_INVALID_PARAMETER;
  if (!area || !map || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_SUCCESS;
  const UINTN count = *size / descriptorSize;
  EFI_MEMORY_DESCRIPTOR *old = nullptr;
  for (UINTN i = 0; i < count && !old; ++i)
    if (ContainsReclaimable(*DescriptorAt(map, i, descriptorSize), area)) old = DescriptorAt(map, i, descriptorSize);
  if (!old) return EFI_SUCCESS;
  // Room for the most this cut appends, checked before anything is changed.
  if (capacity < count * descriptorSize || (capacity - count * descriptorSize) / descriptorSize < 2)
    return EFI_BUFFER_TOO_SMALL;

  MapAppender out{map, count * descriptorSize, descriptorSize};
  const UINT32 oldType = old->Type;
  const UINT64 start = old->PhysicalStart;
  const UINT64 end = start + old->NumberOfPages * kPage;
  const UINT64 areaPage = area & ~(kPage - 1);

  if (areaPage - start < kNearStart) {
    // A range smaller than the reservation becomes ACPI NVS as a whole.
    UINT64 reserved = PagesForBytes(area - start + kNearStart);
    if (reserved > old->NumberOfPages) reserved = old->NumberOfPages;
    const UINT64 remaining = old->NumberOfPages - reserved;
    if (remaining) out.Append(oldType, start + reserved * kPage, remaining, old->Attribute);
    old->Type = EfiACPIMemoryNVS;
    old->NumberOfPages = reserved;
  } else if (end - areaPage <= kNearEnd) {
    const UINT64 reserved = PagesForBytes(end - areaPage);
    out.Append(EfiACPIMemoryNVS, areaPage, reserved, old->Attribute);
    old->NumberOfPages -= reserved;
  } else {
    const UINT64 reserved = PagesForBytes((area & (kPage - 1)) + kNearStart);
    const UINT64 after = areaPage + reserved * kPage;
    out.Append(EfiACPIMemoryNVS, areaPage, reserved, old->Attribute);
    out.Append(oldType, after, (end - after) / kPage, old->Attribute);
    old->NumberOfPages = (areaPage - start) / kPage;
  }
  *size = out.size;
  return EFI_SUCCESS;
}
