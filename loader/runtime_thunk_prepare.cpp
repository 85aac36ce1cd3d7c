// Thunk memory: one image copy and one data area, both runtime memory below 4 GiB so that
// the runtime mapping moves them with the firmware's own regions. Both are runtime data to
// the firmware: some firmware rejects a virtual map with a runtime-code region other than
// its own. The kernel's map describes the code pages as code again (runtime_map.cpp).
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "arch/image_state.h"
#include "firmware/page_rounding.h"
#include "firmware/text.h"
#include "loader/runtime_thunk.h"
#include "loader/runtime_thunk_state.h"
#include "loader/thunk_image.h"
#include "thunk64_image.h"

IMAGE_STATE constinit RuntimeThunkState gRuntimeThunk = {};

// The image built from loader/thunk64/: its header, then the argument lists.
static_assert(sizeof(kThunk64ImageBytes) > THUNK_ARGUMENT_LISTS);

const UINT8 *ThunkImageBytes() { return kThunk64ImageBytes; }
UINTN ThunkImageSize() { return sizeof kThunk64ImageBytes; }

namespace {

constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFFu;
// The value this loader has always handed ConvertPointer for the thunk's pointers.
constexpr UINTN kThunkPointerDisposition = 4;

}  // namespace

UINT64 RuntimeThunkDataBytes(UINT64 configurationEntries) {
  return THUNK_DATA_FIXED_BYTES + THUNK_DATA_BYTES_PER_ENTRY * configurationEntries + THUNK_DATA_WORKING_BYTES;
}

UINT64 RuntimeThunkTablesBytes(UINT64 configurationEntries) {
  return (THUNK_TABLES_FIXED_BYTES + THUNK_TABLE_BYTES_PER_ENTRY * configurationEntries + 15) & ~15ULL;
}

EFI_STATUS PrepareRuntimeThunk() {
  if (!gBS || !gST) return EFI_NOT_READY;
  const UINTN codePages = static_cast<UINTN>(PagesForBytes(ThunkImageSize()));
  EFI_PHYSICAL_ADDRESS code = kBelow4GiB;
  auto *codePointer = static_cast<UINT8 *>(PageAlloc(AllocateMaxAddress, EfiRuntimeServicesData, codePages, &code));
  if (!codePointer) return EFI_OUT_OF_RESOURCES;
  PageBlock codeBlock(code);
  MemCopy(codePointer, ThunkImageBytes(), ThunkImageSize());
  MemFill(codePointer + ThunkImageSize(), 0, codePages * EFI_PAGE_SIZE - ThunkImageSize());

  const UINTN dataPages = static_cast<UINTN>(PagesForBytes(RuntimeThunkDataBytes(gST->NumberOfTableEntries)));
  EFI_PHYSICAL_ADDRESS data = kBelow4GiB;
  void *dataPointer = PageAlloc(AllocateMaxAddress, EfiRuntimeServicesData, dataPages, &data);
  if (!dataPointer) return EFI_OUT_OF_RESOURCES;
  PageBlock dataBlock(data);

  EFI_EVENT event = nullptr;
  const EFI_STATUS status =
      gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  codeBlock.Release();
  dataBlock.Release();
  gRuntimeThunk = RuntimeThunkState{codePointer, dataPointer, codePages, dataPages, 0, event};
  return EFI_SUCCESS;
}

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) {
  if (!gRT) return;
  gRT->ConvertPointer(kThunkPointerDisposition, &gRuntimeThunk.code);
  gRT->ConvertPointer(kThunkPointerDisposition, &gRuntimeThunk.data);
}

RuntimeThunkPlacement RuntimeThunkWhere() {
  return RuntimeThunkPlacement{gRuntimeThunk.code, gRuntimeThunk.codePages, gRuntimeThunk.data, gRuntimeThunk.dataPages,
                               gRuntimeThunk.idlePml4Variable};
}
