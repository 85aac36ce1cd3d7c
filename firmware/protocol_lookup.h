// Protocol lookups that hand back the interface as the caller's own type, so that no call
// site casts through VOID **. The pointer is whatever the firmware wrote: callers check
// the status (and a null interface, which some firmware reports with success).
#pragma once
#include "efi/efi.h"
#include "firmware/firmware_refs.h"

template <typename T>
[[nodiscard]] EFI_STATUS ProtocolFromHandle(EFI_HANDLE handle, const EFI_GUID &protocol, T **interfaceOut) {
  VOID *interface = nullptr;
  const EFI_STATUS status = gBS->HandleProtocol(handle, &protocol, &interface);
  *interfaceOut = static_cast<T *>(interface);
  return status;
}

template <typename T>
[[nodiscard]] EFI_STATUS ProtocolOpen(EFI_HANDLE handle, const EFI_GUID &protocol, T **interfaceOut,
                                      EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle, UINT32 attributes) {
  VOID *interface = nullptr;
  const EFI_STATUS status = gBS->OpenProtocol(handle, &protocol, &interface, agentHandle, controllerHandle, attributes);
  *interfaceOut = static_cast<T *>(interface);
  return status;
}

// The first instance of the protocol in the system.
template <typename T>
[[nodiscard]] EFI_STATUS ProtocolLocate(const EFI_GUID &protocol, T **interfaceOut) {
  VOID *interface = nullptr;
  const EFI_STATUS status = gBS->LocateProtocol(&protocol, nullptr, &interface);
  *interfaceOut = static_cast<T *>(interface);
  return status;
}
