// Taking the firmware's memory map. The map can change under us (taking it may allocate),
// so the size is asked for each time and the buffer kept while it is large enough.
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/memory_map.h"

namespace {

constexpr int kAttempts = 5;
constexpr UINTN kSpareBytes = 512;

}  // namespace

EFI_STATUS GetMemoryMapWithRetry(EFI_MEMORY_DESCRIPTOR **mapOut, UINTN *mapSizeOut, UINTN *mapKeyOut,
                                 UINTN *descriptorSizeOut, UINT32 *descriptorVersionOut) {
  if (!mapOut || !mapSizeOut || !mapKeyOut || !descriptorSizeOut || !descriptorVersionOut) return EFI_INVALID_PARAMETER;
  *mapOut = nullptr;
  *mapSizeOut = 0;
  if (!gBS) return EFI_NOT_READY;
  PoolPtr<EFI_MEMORY_DESCRIPTOR> buffer;
  UINTN capacity = 0;
  EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UINTN needed = 0;
    status = gBS->GetMemoryMap(&needed, nullptr, mapKeyOut, descriptorSizeOut, descriptorVersionOut);
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    UINTN offered = needed;
    if (needed > capacity) {
      buffer.Reset();
      capacity = 0;
      buffer = PoolPtr<EFI_MEMORY_DESCRIPTOR>::Allocate(needed + kSpareBytes);
      if (!buffer) return EFI_OUT_OF_RESOURCES;
      capacity = needed + kSpareBytes;
      offered = capacity;
    }
    status = gBS->GetMemoryMap(&offered, buffer.Get(), mapKeyOut, descriptorSizeOut, descriptorVersionOut);
    if (!EFI_ERROR(status)) {
      *mapSizeOut = offered;
      *mapOut = buffer.Release();
      return status;
    }
  }
  return status;
}
