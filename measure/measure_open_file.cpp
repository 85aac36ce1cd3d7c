// Files the loader reads in pieces (a kernel cache, a bare kernel, an extension's
// executable) are measured whole, from the bytes the rest of the load then reads.
#include "firmware/guards.h"
#include "measure/measure.h"

namespace {

// Reads the file from its start; false (the handle back at its start) when it cannot.
bool ReadWhole(FileHandle *file, PoolPtr<UINT8> &bytesOut, UINT32 *sizeOut, EFI_STATUS *statusOut) {
  UINT64 size = 0;
  EFI_STATUS status = FileGetSize(file, &size);
  if (!EFI_ERROR(status) && size >= 0xFFFFFFFFULL) status = EFI_OUT_OF_RESOURCES;  // a memory file is 32-bit
  PoolPtr<UINT8> bytes;
  if (!EFI_ERROR(status)) {
    bytes = PoolPtr<UINT8>::Allocate(static_cast<UINTN>(size) + 1);  // never a zero-sized block
    if (!bytes) status = EFI_OUT_OF_RESOURCES;
  }
  UINTN got = 0;
  if (!EFI_ERROR(status)) status = FileSeek(file, 0);
  if (!EFI_ERROR(status)) status = FileRead(file, bytes.Get(), static_cast<UINTN>(size), &got, false);
  if (!EFI_ERROR(status) && got != size) status = EFI_DEVICE_ERROR;
  if (EFI_ERROR(status)) {
    (void)FileSeek(file, 0);  // back to the start for the load; this failure is the one reported
    *statusOut = status;
    return false;
  }
  bytesOut = static_cast<PoolPtr<UINT8> &&>(bytes);
  *sizeOut = static_cast<UINT32>(size);
  return true;
}

}  // namespace

void MeasureOpenFile(FileHandle *file, const CHAR8 *path) {
  if (!file || !MeasureAvailable()) return;
  PoolPtr<UINT8> bytes;
  UINT32 size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (!ReadWhole(file, bytes, &size, &status)) {
    // The load goes on reading the file itself; only the measurement is missing.
    MeasureFailed(status);
    return;
  }
  MeasureFile(path, bytes.Get(), size);
  FileClose(file);
  FileOpenMemory(file, bytes.Release(), size);
}
