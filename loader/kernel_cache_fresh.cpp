// Whether a kernel cache still matches what is installed: the tools that build a cache stamp
// it one second after the newer of the kernel and the extensions folder, so any other time
// means one of them changed since.
#include "state/boot_observer.h"
#include "state/boot_file_settings.h"
#include "firmware/file.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "loader/kernel_cache.h"

namespace {

constexpr CHAR8 kExtensionsFolder[] = "System\\Library\\Extensions";

bool IsFolder(const EFI_FILE_INFO *info) { return (info->Attribute & EFI_FILE_DIRECTORY) != 0; }

// The time without its two padding bytes, which firmware leaves as it found them in the
// caller's buffer: they would make equal times differ by chance.
EFI_TIME WithoutPadding(EFI_TIME time) {
  time.Pad1 = 0;
  time.Pad2 = 0;
  return time;
}

// The information record of an open file; a missing record is EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS InfoOf(FileHandle *file, PoolPtr<EFI_FILE_INFO> &infoOut) {
  EFI_FILE_INFO *info = nullptr;
  const EFI_STATUS status = FileGetInfo(file, &info);
  infoOut.Reset(info);
  if (EFI_ERROR(status)) return status;
  return info ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Opens path on the boot volume and takes its record when it opens: *openedOut tells.
// The record must describe a folder when wantFolder, a file otherwise.
[[nodiscard]] EFI_STATUS InfoIfPresent(const CHAR8 *path, bool wantFolder, PoolPtr<EFI_FILE_INFO> &infoOut,
                                       bool *openedOut) {
  *openedOut = false;
  FileHandle file = {};
  FileGuard guard(&file);
  if (EFI_ERROR(FileOpen(path, nullptr, &file, kFileOpenAny))) return EFI_SUCCESS;
  *openedOut = true;
  const EFI_STATUS status = InfoOf(&file, infoOut);
  if (EFI_ERROR(status)) return status;
  return IsFolder(infoOut.Get()) == wantFolder ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS CheckKernelCacheFresh(const CHAR8 *candidatePath, bool *usableOut) {
  *usableOut = false;
  const CHAR8 *configured = GetKernelCachePath();
  PoolPtr<EFI_FILE_INFO> cache;
  bool opened = false;
  EFI_STATUS status = InfoIfPresent(candidatePath, false, cache, &opened);
  if (!opened) ObserveKernelCache(candidatePath, KERNEL_CACHE_MISSING, EFI_NOT_FOUND);
  if (!opened) return configured && configured[0] ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (EFI_ERROR(status)) ObserveKernelCache(candidatePath, KERNEL_CACHE_FAILED, status);
  if (EFI_ERROR(status)) return status;
  if (IsKernelCacheNamed()) {
    ObserveKernelCache(candidatePath, KERNEL_CACHE_NAMED, EFI_SUCCESS, &cache.Get()->ModificationTime);
    *usableOut = true;
    return EFI_SUCCESS;
  }

  PoolPtr<EFI_FILE_INFO> kernel;
  bool haveKernel = false;
  status = InfoIfPresent(GetKernelPath(), false, kernel, &haveKernel);
  if (EFI_ERROR(status)) ObserveKernelCache(candidatePath, KERNEL_CACHE_FAILED, status);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_FILE_INFO> extensions;
  bool haveExtensions = false;
  status = InfoIfPresent(kExtensionsFolder, true, extensions, &haveExtensions);
  if (EFI_ERROR(status)) ObserveKernelCache(candidatePath, KERNEL_CACHE_FAILED, status);
  if (EFI_ERROR(status)) return status;

  // On a tie the kernel stays the reference.
  const EFI_FILE_INFO *newest = haveKernel ? kernel.Get() : nullptr;
  if (haveExtensions && (!newest || EfiTimeCompare(&newest->ModificationTime, &extensions.Get()->ModificationTime) < 0))
    newest = extensions.Get();
  if (!newest) {
    ObserveKernelCache(candidatePath, KERNEL_CACHE_UNCHECKED, EFI_SUCCESS, &cache.Get()->ModificationTime);
    *usableOut = true;
    return EFI_SUCCESS;
  }
  // Every field counts, nanoseconds, time zone and daylight included.
  EFI_TIME expected = WithoutPadding(newest->ModificationTime);
  EfiTimeAddSecond(&expected);
  const EFI_TIME actual = WithoutPadding(cache.Get()->ModificationTime);
  const bool fresh = MemCompare(&expected, &actual, sizeof expected) == 0;
  ObserveKernelCache(candidatePath, fresh ? KERNEL_CACHE_FRESH : KERNEL_CACHE_STALE,
                     fresh ? EFI_SUCCESS : EFI_NOT_FOUND, &actual, &newest->ModificationTime, &expected);
  if (!fresh) return EFI_NOT_FOUND;
  *usableOut = true;
  return EFI_SUCCESS;
}
