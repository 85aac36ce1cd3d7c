// The runtime-services thunk for a 64-bit kernel: copied to runtime memory at start,
// connected to the firmware's services during the runtime mapping and published through a
// 64-bit system table and runtime-services table whose functions are its entry points.
#pragma once
#include "efi/efi.h"
#include "loader/kernel_image_info.h"

// Allocates the thunk's code and data pages below 4 GiB as runtime memory, copies the image
// and registers for the virtual-address change.
[[nodiscard]] EFI_STATUS PrepareRuntimeThunk();

// The firmware's notification during SetVirtualAddressMap: the thunk's two pointers follow.
void EFIAPI OnVirtualAddressChange(EFI_EVENT event, void *context);

// Publishes the kernel's _IdlePML4 in the "IdlePML4" variable, before boot services are
// left (a firmware may refuse variable writes after the exit).
void PublishIdlePml4(const KernelImageInfo *kernel);

// Announces the kernel's _IdlePML4 and keeps it for the thunk, or without a kernel (a
// resumed system) reads it back from the variable. Must run while the firmware still uses
// physical addresses.
void RecordIdlePml4(const KernelImageInfo *kernel);

// Builds the 64-bit tables in the thunk's data area from the relocated 32-bit system table
// in the holder, and puts the 64-bit system table's physical address into the holder.
// EFI_NOT_READY without a prepared thunk; EFI_BUFFER_TOO_SMALL when the configuration
// table has grown beyond what the data area was sized for.
[[nodiscard]] EFI_STATUS BuildThunkTables(UINT64 *systemTableHolder, UINT64 highOffset);

// Where the thunk is now: the pointers are the ones the firmware converted.
struct RuntimeThunkPlacement {
  void *code;
  UINTN codePages;
  void *data;
  UINTN dataPages;
  UINT64 idlePml4Variable;
};
RuntimeThunkPlacement RuntimeThunkWhere();

// Bytes of the data area, before rounding to pages, for a configuration table of this length.
UINT64 RuntimeThunkDataBytes(UINT64 configurationEntries);
// Bytes of the 64-bit tables, placed right below the scratch page.
UINT64 RuntimeThunkTablesBytes(UINT64 configurationEntries);
