#pragma once
#include "efi/efi.h"

// Entry point of the image: keeps the firmware references and runs every boot stage.
extern "C" EFI_STATUS EFIAPI LoaderMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

// EFI_SUCCESS when the processor can run the 64-bit kernel, else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS CheckLongModeSupport();
