// Reading a whole file into one new buffer.
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/guards.h"

EFI_STATUS ReadWholeFile(const EFI_DEVICE_PATH_PROTOCOL *bootFilePath, const CHAR8 *path, void **bufferOut,
                         UINTN *sizeOut, bool addNul) {
  if (sizeOut) *sizeOut = 0;
  if (!bufferOut) return EFI_INVALID_PARAMETER;
  *bufferOut = nullptr;

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> besideBootFile;
  if (IsLoadFileBoot() && bootFilePath && path) besideBootFile.Reset(MakeSiblingFilePath(bootFilePath, path, true));

  FileHandle file;
  EFI_STATUS status = FileOpen(path, besideBootFile.Get(), &file, kFileOpenAny);
  FileGuard closeFile(&file);
  if (EFI_ERROR(status)) return status;
  UINT64 size = 0;
  status = FileGetSize(&file, &size);
  if (EFI_ERROR(status)) return status;
  // The file and its NUL must fit the 32-bit address space.
  if (size >= static_cast<UINTN>(-1)) return EFI_OUT_OF_RESOURCES;
  const UINTN length = static_cast<UINTN>(size);
  const UINTN allocation = length + (addNul ? 1 : 0);
  PoolPtr<UINT8> buffer = PoolPtr<UINT8>::Allocate(allocation ? allocation : 1);
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  UINTN bytesRead = 0;
  status = FileRead(&file, buffer.Get(), length, &bytesRead, false);
  if (EFI_ERROR(status)) return status;
  // A file that delivers less than its recorded size is reported at the length it had.
  if (addNul) buffer.Get()[bytesRead] = 0;
  if (sizeOut) *sizeOut = bytesRead;
  *bufferOut = buffer.Release();
  return EFI_SUCCESS;
}
