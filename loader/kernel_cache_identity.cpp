// The identity block a kernel cache is matched against: built in memory before any file is
// opened, so the check does not depend on what the candidate files say about themselves.
#include "firmware/device_path.h"
#include "firmware/text.h"
#include "machine/platform.h"
#include "loader/kernel_cache.h"

namespace {

UINTN Min(UINTN a, UINTN b) { return a < b ? a : b; }

}  // namespace

void BuildKernelCacheIdentity(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath, const CHAR8 *pathText,
                              UINT8 identityOut[kKernelCacheIdentitySize]) {
  MemFill(identityOut, 0, kKernelCacheIdentitySize);
  const CHAR8 *model = GetPlatformModel();
  if (model) MemCopy(identityOut, model, Min(StrLength(model), kKernelCachePlatformNameSize));
  UINTN position = kKernelCachePlatformNameSize;
  const UINTN pathBytes = Min(DevicePathSize(bootDevicePath), kKernelCacheRootPathSize);
  MemCopy(identityOut + position, bootDevicePath, pathBytes);
  position += pathBytes;
  if (pathText)
    MemCopy(identityOut + position, pathText, Min(StrLength(pathText), kKernelCacheIdentitySize - position));
}
