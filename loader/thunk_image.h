// The 64-bit thunk as the loader sees it: its bytes, the header the loader fills in and
// the argument descriptions it carries for the kernel's calls.
#pragma once
#include "efi/efi_system_table64.h"
#include "efi/efi_types.h"
#include "loader/thunk64/thunk64_layout.h"

struct ThunkImageHeader {
  // Entry-point offsets at the function slots until the tables are built, then a copy of
  // the firmware's 32-bit runtime-services table.
  UINT8 firmwareTable[THUNK_FIRMWARE_TABLE_BYTES];
  UINT64 scratchVirtual;
  UINT64 systemTableVirtual;
  UINT64 idlePml4Variable;  // kernel address of the variable holding its top-level table
};
static_assert(sizeof(ThunkImageHeader) == THUNK_ARGUMENT_LISTS);
static_assert(__builtin_offsetof(ThunkImageHeader, scratchVirtual) == THUNK_SCRATCH_VIRTUAL);
static_assert(__builtin_offsetof(ThunkImageHeader, systemTableVirtual) == THUNK_SYSTEM_TABLE_VIRTUAL);
static_assert(__builtin_offsetof(ThunkImageHeader, idlePml4Variable) == THUNK_IDLE_PML4_VARIABLE);

struct ThunkArgumentDescriptor {
  UINT8 copyIn;
  UINT8 copyOut;
  UINT8 sizeKind;   // THUNK_SIZE_*
  UINT8 sizeValue;  // bytes, or the number of the argument that gives the size
};
static_assert(sizeof(ThunkArgumentDescriptor) == 4);
static_assert(__builtin_offsetof(ThunkArgumentDescriptor, sizeKind) == 2);

// One argument list: its count, then that many descriptors.
struct ThunkArgumentList {
  UINT32 count;
  ThunkArgumentDescriptor arguments[THUNK_MAX_ARGUMENTS];
};
static_assert(__builtin_offsetof(ThunkArgumentList, arguments) == 4);

// The data area's tables: the 64-bit system table, the runtime-services table right after
// it and one configuration entry per firmware entry; the frame's fields below them.
static_assert(THUNK_TABLES_FIXED_BYTES == sizeof(EFI_SYSTEM_TABLE64) + sizeof(EFI_RUNTIME_SERVICES64));
static_assert(THUNK_TABLE_BYTES_PER_ENTRY == sizeof(EFI_CONFIGURATION_TABLE64));
static_assert(THUNK_FRAME_RESTORED_CR3 + 8 <= THUNK_FRAME_BELOW_TABLES);
static_assert(THUNK_SCRATCH_BYTES == EFI_PAGE_SIZE && THUNK_STACK_RESERVE % 16 == 0);
static_assert(THUNK_DATA_WORKING_BYTES >= THUNK_SCRATCH_BYTES + THUNK_FRAME_BELOW_TABLES + 16 + THUNK_STACK_RESERVE);

// The 64-bit runtime-services table has the 32-bit table's order with 8-byte slots; these
// two have no entry point in the thunk.
constexpr UINTN kThunkFirstFunctionSlot = THUNK_SLOT_GET_TIME;
constexpr UINTN kThunkFunctionCount = 12;
constexpr bool ThunkHasEntry(UINTN function) {
  const UINTN slot = kThunkFirstFunctionSlot + 4 * function;
  return slot != THUNK_SLOT_SET_VIRTUAL_ADDRESS_MAP && slot != THUNK_SLOT_CONVERT_POINTER;
}

const UINT8 *ThunkImageBytes();
UINTN ThunkImageSize();
