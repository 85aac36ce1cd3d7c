// The boot files read straight from the paths the settings name: the bare kernel, for boots
// without a usable kernel cache, and the RAM disk, read whole into kernel memory above the
// kernel and announced to it.
#include "state/boot_file_settings.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "loader/kernel_cache.h"
#include "devicetree/chosen_memory_map.h"
#include "loader/macho.h"
#include "measure/measure.h"

namespace {

constexpr UINT64 kMaxRamDiskSize = 0xFFFFFFFFULL;  // the memory-map entry holds 32 bits

// The bytes to read and where they start: the x86-64 image of a Mach-O file, or the whole
// of any other file (a disk image is not a Mach-O file).
[[nodiscard]] EFI_STATUS RamDiskExtent(FileHandle *file, UINT64 *sizeOut) {
  UINT32 sliceSize = 0;
  EFI_STATUS status = SelectMachOSlice(file, nullptr, &sliceSize);
  if (status == EFI_SUCCESS && sliceSize) {
    *sizeOut = sliceSize;
    return EFI_SUCCESS;
  }
  // A kernel-cache container selects nothing either: it, too, is taken whole.
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) return status;
  status = FileSeek(file, 0);
  if (EFI_ERROR(status)) return status;
  return FileGetSize(file, sizeOut);
}

}  // namespace

EFI_STATUS LoadKernelFile(KernelImageInfo *info) {
  FileHandle file = {};
  FileGuard guard(&file);
  const EFI_STATUS status = FileOpen(GetKernelPath(), GetKernelDevicePath(), &file, kFileOpenKernel);
  if (EFI_ERROR(status)) return status;
  MeasureOpenFile(&file, GetKernelPath());
  return LoadMachO(&file, info);
}

EFI_STATUS LoadRamDisk() {
  FileHandle file = {};
  FileGuard guard(&file);
  EFI_STATUS status = FileOpen(GetRamDiskPath(), GetRamDiskDevicePath(), &file, kFileOpenRamDisk);
  if (EFI_ERROR(status)) return status;
  UINT64 size = 0;
  status = RamDiskExtent(&file, &size);
  if (EFI_ERROR(status)) return status;
  if (size > kMaxRamDiskSize) return EFI_OUT_OF_RESOURCES;

  UINT64 allocated = size;
  UINT64 virtualAddress = 0;  // the next free kernel address
  const UINT64 physical = KernelMemoryAlloc(&allocated, &virtualAddress);
  if (!physical) return EFI_OUT_OF_RESOURCES;
  UINTN bytesRead = 0;
  status = FileRead(&file, PhysToPtr(physical), static_cast<UINTN>(size), &bytesRead, false);
  if (!EFI_ERROR(status)) MeasureFile(GetRamDiskPath(), PhysToPtr(physical), bytesRead);
  if (!EFI_ERROR(status)) status = AddMemoryMapEntry("RAMDisk", physical, bytesRead);
  if (EFI_ERROR(status)) KernelMemoryFree(virtualAddress, physical);
  return status;
}
