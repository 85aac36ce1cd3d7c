// Reading and measuring a file handle, whatever kind it is.
#include "firmware/file_kinds.h"
#include "firmware/text.h"

// Also serves load-file handles once their contents are in the buffer. With size 10 and position
// 8, a read of 5 copies 2 bytes and leaves the position at 10; the next one succeeds with 0 bytes.
EFI_STATUS MemoryFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead) {
  const UINTN left = handle->position < handle->size ? handle->size - handle->position : 0;
  const UINTN n = length < left ? length : left;
  if (n) MemCopy(buffer, handle->buffer + handle->position, n);
  handle->position += static_cast<UINT32>(n);
  *bytesRead = n;
  return EFI_SUCCESS;
}

EFI_STATUS FileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesReadOut, bool once) {
  UINTN ignored = 0;
  // The count is cleared before any check, and LoadFileRead relies on that: at the end of the file
  // it returns success without setting it.
  UINTN *bytesRead = bytesReadOut ? bytesReadOut : &ignored;
  *bytesRead = 0;
  if (!handle || (!buffer && length)) return EFI_INVALID_PARAMETER;
  if (FileIsLoadFile(handle)) return LoadFileRead(handle, buffer, length, bytesRead);
  if (FileIsMemory(handle)) return MemoryFileRead(handle, buffer, length, bytesRead);
  if (FileIsVolume(handle)) return VolumeFileRead(handle, buffer, length, bytesRead, once);
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FileGetSize(FileHandle *handle, UINT64 *sizeOut) {
  if (!handle || !sizeOut) return EFI_INVALID_PARAMETER;
  if (FileIsLoadFile(handle)) return LoadFileGetSize(handle, sizeOut);
  if (FileIsMemory(handle)) {
    *sizeOut = handle->size;
    return EFI_SUCCESS;
  }
  // A closed handle lands here too and is refused by FileGetInfo.
  return VolumeFileGetSize(handle, sizeOut);
}
