// Files fetched through the boot device's load-file protocol: each is transferred from
// the network once, straight into the caller's buffer or into the handle's own.
#include "firmware/file_kinds.h"
#include "firmware/memory.h"

namespace {

[[nodiscard]] EFI_STATUS Fetch(FileHandle *handle, void *buffer, UINTN *size) {
  return handle->loadFile->LoadFile(handle->loadFile, handle->devicePath, false, size, buffer);
}

}  // namespace

EFI_STATUS LoadFileGetSize(FileHandle *handle, UINT64 *sizeOut) {
  *sizeOut = handle->size;
  if (handle->size != 0) return EFI_SUCCESS;
  UINTN size = 0;
  const EFI_STATUS status = Fetch(handle, nullptr, &size);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  handle->size = static_cast<UINT32>(size);
  *sizeOut = handle->size;
  return EFI_SUCCESS;
}

EFI_STATUS LoadFileRead(FileHandle *handle, void *buffer, UINTN length, UINTN *bytesRead) {
  UINT64 size = 0;
  EFI_STATUS status = LoadFileGetSize(handle, &size);
  if (EFI_ERROR(status)) return status;

  if (!handle->buffer && handle->position == 0 && length == size) {
    UINTN fetched = length;
    status = Fetch(handle, buffer, &fetched);
    // A transfer claiming more than the buffer holds cannot be believed: callers index the
    // buffer by the count.
    if (!EFI_ERROR(status) && fetched > length) {
      *bytesRead = 0;
      return EFI_DEVICE_ERROR;
    }
    *bytesRead = fetched;
    return status;
  }
  if (handle->position >= size) return EFI_SUCCESS;
  if (!handle->buffer) {
    handle->buffer = static_cast<UINT8 *>(PoolAlloc(handle->size));
    if (!handle->buffer) return EFI_OUT_OF_RESOURCES;
    UINTN fetched = handle->size;
    status = Fetch(handle, handle->buffer, &fetched);
    // A failed or short fetch leaves no contents to serve later reads from.
    if (EFI_ERROR(status) || fetched != handle->size) {
      PoolFree(handle->buffer);
      handle->buffer = nullptr;
      return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
    }
  }
  return MemoryFileRead(handle, buffer, length, bytesRead);
}
