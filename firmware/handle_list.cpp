#include "firmware/handle_list.h"

EFI_STATUS HandleListLocate(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, HandleList *list) {
  list->count = 0;
  const EFI_STATUS status =
      gBS->LocateHandleBuffer(searchType, protocol, nullptr, &list->count, list->handles.Receive());
  if (EFI_ERROR(status)) list->handles.ForgetAfterFailure();
  // A count without a buffer (or a failing call's count) lists nothing.
  if (EFI_ERROR(status) || !list->handles) list->count = 0;
  return status;
}
