// The final memory map goes into kernel memory with room to grow: the ACPI global area and
// the runtime mapping append descriptors after boot services are gone, when nothing can
// be allocated any more.
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "handoff/boot_args_memory_map.h"
#include "firmware/memory_map.h"
#include "handoff/boot_args_providers.h"
#include "machine/platform.h"
#include "loader/runtime_map.h"
#include "loader/runtime_thunk.h"

namespace {

constexpr UINTN kMapAttempts = 5;
constexpr UINTN kMapSlack = 512;
// The runtime area lands above 4 GiB, and the thunk is used, for a 64-bit kernel only.
constexpr UINT64 kFirst64BitAddress = 0x100000000ULL;

// Room after the map for what is appended once boot services are gone: the ACPI global
// area's two pieces, and the runtime mapping's cuts of the area's descriptor, two pieces
// each (a head and a tail: a runtime region that keeps its place, such as MMIO, still takes
// a slot and leaves a gap, and a descriptor overlapping the area puts a slot in its middle)
// for every runtime descriptor and for the thunk's code. The appending code checks it too.
UINTN CutRoom(UINTN runtimeDescriptors, UINTN descriptorSize) { return (2 * runtimeDescriptors + 4) * descriptorSize; }
// Besides, slack for the map's growth between measuring it and taking it.
UINTN MapRoom(UINTN runtimeDescriptors, UINTN descriptorSize) {
  return CutRoom(runtimeDescriptors, descriptorSize) + kMapSlack;
}

// Kernel memory given back when the scope ends, unless kept for the kernel. Only the
// topmost kernel block can be given back, so blocks go in the reverse order of allocation.
class KernelBlock {
 public:
  KernelBlock() = default;
  KernelBlock(const KernelBlock &) = delete;
  KernelBlock &operator=(const KernelBlock &) = delete;
  ~KernelBlock() { Free(); }

  bool Allocate(UINT64 bytes) {
    UINT64 size = bytes;
    virtual_ = 0;
    physical_ = KernelMemoryAlloc(&size, &virtual_);
    bytes_ = physical_ ? bytes : 0;
    return physical_ != 0;
  }
  void Free() {
    if (physical_ && !kept_) KernelMemoryFree(virtual_, physical_);
    physical_ = 0;
    bytes_ = 0;
  }
  void Keep() { kept_ = true; }
  UINT64 Bytes() const { return bytes_; }  // as asked for, before rounding to pages
  UINT64 Physical() const { return physical_; }
  UINT64 Virtual() const { return virtual_; }
  EFI_MEMORY_DESCRIPTOR *Map() const { return static_cast<EFI_MEMORY_DESCRIPTOR *>(PhysToPtr(physical_)); }

 private:
  UINT64 physical_ = 0;
  UINT64 virtual_ = 0;
  UINT64 bytes_ = 0;
  bool kept_ = false;
};

struct TakenMap {
  UINTN size;
  UINTN capacity;  // bytes of the buffer, the map and the room after it
  UINTN key;
  UINTN descriptorSize;
  UINT32 descriptorVersion;
};

// The map can change between asking its size and taking it (an allocation, a firmware
// event), so a few attempts are made, with a larger buffer when it has outgrown this one or
// the map taken has more runtime descriptors than the room after it was made for.
[[nodiscard]] EFI_STATUS TakeFinalMap(KernelBlock &buffer, UINTN runtimeDescriptors, TakenMap *out) {
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN attempt = 0; attempt < kMapAttempts; ++attempt) {
    UINTN needed = 0;
    UINTN key = 0, descriptorSize = 0;
    UINT32 version = 0;
    status = gBS->GetMemoryMap(&needed, nullptr, &key, &descriptorSize, &version);
    // A firmware that claims to fit a map into no room at all gives no map to boot with.
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
    if (needed + CutRoom(runtimeDescriptors, descriptorSize) > buffer.Bytes()) {
      buffer.Free();
      if (!buffer.Allocate(needed + MapRoom(runtimeDescriptors, descriptorSize))) return EFI_OUT_OF_RESOURCES;
    }
    const UINTN capacity = static_cast<UINTN>(buffer.Bytes());
    UINTN offered = needed;
    status = gBS->GetMemoryMap(&offered, buffer.Map(), &key, &descriptorSize, &version);
    if (EFI_ERROR(status)) continue;
    const UINTN runtime = CountRuntimePages(buffer.Map(), offered, descriptorSize, nullptr);
    if (offered <= capacity && capacity - offered >= CutRoom(runtime, descriptorSize)) {
      *out = {offered, capacity, key, descriptorSize, version};
      return EFI_SUCCESS;
    }
    runtimeDescriptors = runtime;
    status = EFI_BUFFER_TOO_SMALL;
  }
  return status;
}

}  // namespace

EFI_STATUS BootArgsFinishMemoryMap(BootArgs *bootArgs, KernelImageInfo *kernelInfo) {
  // The runtime area below is the next kernel block, so its address is known already; the
  // write comes before the map is measured, as it may change the map.
  if (GetKernelVirtualTop() >= kFirst64BitAddress) PublishIdlePml4(kernelInfo);
  RuntimeRegions regions = {};
  EFI_STATUS status = MeasureRuntimeRegions(&regions);
  if (EFI_ERROR(status)) return status;

  // Allocated before the map is taken, so the map describes them.
  const UINT64 areaPages = regions.pageCount + 1;
  KernelBlock area;
  if (!area.Allocate(areaPages * EFI_PAGE_SIZE)) return EFI_OUT_OF_RESOURCES;
  KernelBlock map;
  if (!map.Allocate(regions.mapSize + MapRoom(regions.descriptorCount, regions.descriptorSize)))
    return EFI_OUT_OF_RESOURCES;

  TakenMap taken = {};
  status = TakeFinalMap(map, regions.descriptorCount, &taken);
  if (EFI_ERROR(status)) return status;
  status = gBS->ExitBootServices(gImageHandle, taken.key);
  if (EFI_ERROR(status)) return status;

  // Boot services are gone: only memory already allocated is used from here on.
  FirmwareRefsForgetBootServices();
  area.Keep();
  map.Keep();
  bootArgs->memoryMapAddress = static_cast<UINT32>(map.Physical());
  bootArgs->memoryMapDescriptorSize = static_cast<UINT32>(taken.descriptorSize);
  bootArgs->memoryMapDescriptorVersion = taken.descriptorVersion;
  UINTN mapSize = taken.size;
  status = ReserveAcpiGlobalArea(map.Map(), &mapSize, taken.capacity, taken.descriptorSize);
  if (EFI_ERROR(status)) return status;
  bootArgs->memoryMapSize = static_cast<UINT32>(mapSize);

  UINT64 systemTable = PtrToPhys(gST);
  // The tree was flattened before the move and names the firmware's tables by address.
  RuntimeMapFollowTree(PhysToPtr(bootArgs->deviceTreeAddress), bootArgs->deviceTreeLength);
  status = MapRuntimeIntoArea(map.Map(), &mapSize, taken.capacity, taken.descriptorSize, taken.descriptorVersion,
                              area.Physical(), areaPages, area.Virtual(), &systemTable, kernelInfo);
  if (EFI_ERROR(status)) return status;
  bootArgs->memoryMapSize = static_cast<UINT32>(mapSize);
  bootArgs->systemTableAddress = static_cast<UINT32>(systemTable);
  bootArgs->runtimePageCount = static_cast<UINT32>(areaPages);
  bootArgs->runtimePageStart = static_cast<UINT32>(area.Physical() / EFI_PAGE_SIZE);
  bootArgs->runtimeVirtualPageStart = area.Virtual() / EFI_PAGE_SIZE;

  UINT64 lowest = 0, top = 0;
  GetKernelPhysicalRange(&lowest, &top);
  bootArgs->kernelAddress = static_cast<UINT32>(lowest);
  bootArgs->kernelSize = static_cast<UINT32>(top - lowest);
  return EFI_SUCCESS;
}
