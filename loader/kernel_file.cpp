// The bare kernel, for boots without a usable kernel cache.
#include "state/boot_file_settings.h"
#include "firmware/file.h"
#include "loader/kernel_cache.h"
#include "loader/macho.h"
#include "measure/measure.h"

EFI_STATUS LoadKernelFile(KernelImageInfo *info) {
  FileHandle file = {};
  FileGuard guard(&file);
  const EFI_STATUS status = FileOpen(GetKernelPath(), GetKernelDevicePath(), &file, kFileOpenKernel);
  if (EFI_ERROR(status)) return status;
  MeasureOpenFile(&file, GetKernelPath());
  return LoadMachO(&file, info);
}
