// Opening and closing file handles, and the boot volume they open from.
#include "firmware/device_path.h"
#include "firmware/file_kinds.h"
#include "arch/image_state.h"
#include "firmware/memory.h"
#include "firmware/text.h"

namespace {

// Both open helpers read this, so the boot volume must be set before the first FileOpen; until
// then there is no root folder to open from.
IMAGE_STATE constinit FileBootVolume gBootVolume = {};
// Names are converted here; a name that does not fit is refused, never cut.
IMAGE_STATE constinit CHAR16 gNameBuffer[kFileNameMaxUnits + 1] = {};

// The length bytes are low byte first, so {4, 0} is 4: a bare header. It serves as the empty path
// that a file node is appended to.
constexpr EFI_DEVICE_PATH_PROTOCOL kEndOnly = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

[[nodiscard]] EFI_STATUS OpenThroughLoadFile(const CHAR8 *path, const EFI_DEVICE_PATH_PROTOCOL *devicePath,
                                             FileHandle *handle, UINT32 mode) {
  // A device path wins over the text path, which is then ignored. The handle keeps a duplicate
  // because FileClose frees it.
  if (devicePath) {
    handle->devicePath = DevicePathDuplicate(devicePath);
    if (!handle->devicePath) return EFI_OUT_OF_RESOURCES;
    handle->loadFile = gBootVolume.loadFile;
    return EFI_SUCCESS;
  }
  if (!path || !path[0]) return EFI_NOT_FOUND;
  if (mode == kFileOpenRamDisk) return EFI_UNSUPPORTED;
  const EFI_STATUS converted = Utf8ToUtf16(path, StrLength(path), gNameBuffer, kFileNameMaxUnits + 1);
  if (EFI_ERROR(converted)) return converted;
  // The append returns new memory, so the shared name buffer is free for the next open.
  handle->devicePath = DevicePathAppendFile(&kEndOnly, gNameBuffer);
  if (!handle->devicePath) return EFI_OUT_OF_RESOURCES;
  handle->loadFile = gBootVolume.loadFile;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS OpenOnVolume(const CHAR8 *path, const EFI_DEVICE_PATH_PROTOCOL *devicePath, FileHandle *handle,
                                      UINT32 mode) {
  // Only a kernel open is refused for having a device path; the other modes ignore it and open by
  // the text path.
  if (devicePath && mode == kFileOpenKernel) return EFI_UNSUPPORTED;
  if (!path || !path[0] || !gBootVolume.rootFolder) return EFI_NOT_FOUND;
  const EFI_STATUS converted = Utf8ToUtf16(path, StrLength(path), gNameBuffer, kFileNameMaxUnits + 1);
  if (EFI_ERROR(converted)) return converted;
  EFI_FILE_PROTOCOL *root = gBootVolume.rootFolder;
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS status = root->Open(root, &file, gNameBuffer, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;
  handle->file = file;
  return status;
}

}  // namespace

void FileSetBootVolume(const FileBootVolume &volume) { gBootVolume = volume; }
FileBootVolume FileGetBootVolume() { return gBootVolume; }
bool IsLoadFileBoot() { return gBootVolume.loadFile && !gBootVolume.rootFolder; }

// Zeroes the handle before anything can fail, so FileClose may follow a failed open, as
// ReadWholeFile's guard does. Whatever the handle held before is overwritten, not released: close
// it first.
EFI_STATUS FileOpen(const CHAR8 *path, const EFI_DEVICE_PATH_PROTOCOL *devicePath, FileHandle *handleOut, UINT32 mode) {
  if (!handleOut) return EFI_INVALID_PARAMETER;
  *handleOut = {};
  return IsLoadFileBoot() ? OpenThroughLoadFile(path, devicePath, handleOut, mode)
                          : OpenOnVolume(path, devicePath, handleOut, mode);
}

void FileOpenMemory(FileHandle *handle, UINT8 *buffer, UINT32 size) {
  *handle = {};
  handle->buffer = buffer;
  handle->size = size;
}

// The load-file protocol is only dropped, since it belongs to the boot volume and not to the
// handle.
void FileClose(FileHandle *handle) {
  if (!handle) return;
  PoolFree(handle->buffer);
  PoolFree(handle->devicePath);
  if (handle->file) handle->file->Close(handle->file);
  *handle = {};
}

EFI_STATUS FileSeek(FileHandle *handle, UINT64 position) {
  if (!handle) return EFI_INVALID_PARAMETER;
  if (FileIsVolume(handle)) return handle->file->SetPosition(handle->file, position);
  // Nothing is checked against the size here: a stored position at or past the end makes the next
  // read succeed with 0 bytes.
  handle->position = static_cast<UINT32>(position);
  return EFI_SUCCESS;
}
