// Volume files: reads in bounded chunks and the firmware's file-information record.
#include "firmware/file_kinds.h"
#include "firmware/guards.h"

namespace {

// Room for the record and a name of 63 characters; longer names take a second call.
constexpr UINTN kFileInfoFirstGuess = 208;

}  // namespace

// Reads until length bytes are in or the file ends, so a short count with success means end of
// file, unless once is set. A read of 0x280000 bytes asks for 0x100000 twice, then 0x80000.
EFI_STATUS VolumeFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead, bool once) {
  EFI_FILE_PROTOCOL *file = handle->file;
  auto *out = static_cast<UINT8 *>(buffer);
  UINTN total = 0;
  while (total < length) {
    const UINTN left = length - total;
    UINTN chunk = left < kFileReadChunk ? left : kFileReadChunk;
    // chunk goes in as the size wanted and comes back as the size delivered, so it must be set
    // again on each round.
    const EFI_STATUS status = file->Read(file, &chunk, out + total);
    // The count still covers the pieces read before the failure.
    if (EFI_ERROR(status)) {
      *bytesRead = total;
      return status;
    }
    if (chunk == 0) break;
    total += chunk;
    if (once) break;
  }
  *bytesRead = total;
  return EFI_SUCCESS;
}

EFI_STATUS FileGetInfo(FileHandle *handle, EFI_FILE_INFO **infoOut) {
  if (!infoOut) return EFI_INVALID_PARAMETER;
  *infoOut = nullptr;
  if (!handle || !FileIsVolume(handle)) return EFI_INVALID_PARAMETER;
  EFI_FILE_PROTOCOL *file = handle->file;
  UINTN size = kFileInfoFirstGuess;
  PoolPtr<EFI_FILE_INFO> info = PoolPtr<EFI_FILE_INFO>::Allocate(size);
  if (!info) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info.Get());
  // The failed call has put the needed size in size, which the second allocation then uses.
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.Reset(static_cast<EFI_FILE_INFO *>(PoolAlloc(size)));
    if (!info) return EFI_OUT_OF_RESOURCES;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info.Get());
  }
  if (EFI_ERROR(status)) return status;
  *infoOut = info.Release();
  return EFI_SUCCESS;
}

// Fetches the whole information record for one field, then frees it; sizeOut stays untouched on
// failure.
EFI_STATUS VolumeFileGetSize(FileHandle *handle, UINT64 *sizeOut) {
  EFI_FILE_INFO *info = nullptr;
  const EFI_STATUS status = FileGetInfo(handle, &info);
  if (EFI_ERROR(status)) return status;
  *sizeOut = info->FileSize;
  PoolFree(info);
  return EFI_SUCCESS;
}
