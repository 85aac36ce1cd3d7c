// The four firmware references every subsystem reads, kept once at entry.
#pragma once
#include "efi/efi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

void FirmwareRefsSet(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);
// Called once boot services have been left: no boot service may be reached afterwards.
void FirmwareRefsForgetBootServices();
