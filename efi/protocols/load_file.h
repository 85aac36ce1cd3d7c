/*
 * Declares the firmware call that loads a file named by device path.
 */
#pragma once
#include "efi/efi_system_table.h"

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)
  (EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN bootPolicy, UINTN *bufferSize,
   VOID *buffer);
};
