/*
 * Four globals start null; FirmwareRefsSet fills them from the system table, and the pool and page
 * allocators refuse requests once gBS has been cleared again.
 */
#include "firmware/firmware_refs.h"

#include "arch/image_state.h"

IMAGE_STATE constinit EFI_HANDLE gImageHandle = nullptr;
IMAGE_STATE constinit EFI_SYSTEM_TABLE *gST = nullptr;
IMAGE_STATE constinit EFI_BOOT_SERVICES *gBS = nullptr;
IMAGE_STATE constinit EFI_RUNTIME_SERVICES *gRT = nullptr;

void FirmwareRefsSet(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  gImageHandle = imageHandle;
  gST = systemTable;
  gBS = systemTable ? systemTable->BootServices : nullptr;
  gRT = systemTable ? systemTable->RuntimeServices : nullptr;
}

void FirmwareRefsForgetBootServices() { gBS = nullptr; }
