// The handles LocateHandleBuffer lists, in the firmware's pool buffer that goes back when
// the list goes out of scope.
#pragma once
#include "efi/efi.h"
#include "firmware/firmware_pool.h"
#include "firmware/firmware_refs.h"

struct HandleList {
  UINTN count = 0;
  FirmwarePool<EFI_HANDLE> handles;

  EFI_HANDLE operator[](UINTN i) const { return handles.Get()[i]; }
  EFI_HANDLE *begin() const { return handles.Get(); }
  EFI_HANDLE *end() const { return handles.Get() + count; }
};

// Fills list with the firmware's answer; an earlier list in it is given back first. On
// failure the list is empty and the firmware's status is returned.
[[nodiscard]] inline EFI_STATUS HandleListLocate(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol,
                                                 HandleList *list) {
  list->count = 0;
  const EFI_STATUS status =
      gBS->LocateHandleBuffer(searchType, protocol, nullptr, &list->count, list->handles.Receive());
  if (EFI_ERROR(status)) list->handles.ForgetAfterFailure();
  // A count without a buffer (or a failing call's count) lists nothing.
  if (EFI_ERROR(status) || !list->handles) list->count = 0;
  return status;
}
// The handles that carry the protocol.
[[nodiscard]] inline EFI_STATUS HandleListByProtocol(const EFI_GUID &protocol, HandleList *list) {
  return HandleListLocate(ByProtocol, &protocol, list);
}
