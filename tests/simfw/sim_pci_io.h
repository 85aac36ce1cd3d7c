// PCI functions as the firmware's PCI I/O protocol presents them: configuration space, the
// location, BAR 0 as an ACPI address-space descriptor and the attribute calls; and the
// ConnectController boot service, recorded.
#pragma once
#include "efi/protocols/pci_io.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct SimPciIoFunction {
  EFI_PCI_IO_PROTOCOL protocol;  // first, so a call's self pointer leads back here
  EFI_HANDLE handle = nullptr;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  Bytes config = Bytes(256, 0);
  // BAR 0 as GetBarAttributes describes it; without describeBar only the end tag comes back.
  bool describeBar = true;
  uint64_t barBase = 0;
  uint64_t barLength = 0;
  uint8_t barResourceType = 0;  // 0 memory, 1 I/O
  // Failures to inject.
  EFI_STATUS configReadStatus = EFI_SUCCESS;
  EFI_STATUS getLocationStatus = EFI_SUCCESS;
  EFI_STATUS getBarAttributesStatus = EFI_SUCCESS;
  EFI_STATUS attributesStatus = EFI_SUCCESS;
  // What happened.
  std::vector<std::pair<uint32_t, uint64_t>> attributeCalls;  // (operation, attributes)
  int configReads = 0;
};

// A function with the class code (base class, subclass, interface) on a new handle. The
// capability list is empty until one is added.
SimPciIoFunction &AddPciIoFunction(UINTN bus, UINTN device, UINTN function, uint8_t baseClass, uint8_t subClass,
                                   uint8_t interface, UINTN segment = 0);
// Appends a capability (id, next pointer, then body) at offset and links it into the list.
void AddPciCapability(SimPciIoFunction &f, uint8_t offset, uint8_t id, const Bytes &body);

// Every ConnectController call (handle, recursive), in order; the hook may add handles or
// give the call's status (EFI_NOT_FOUND, as for a handle no driver wants, by default).
struct ConnectCall {
  EFI_HANDLE handle;
  bool recursive;
};
const std::vector<ConnectCall> &ConnectControllerCalls();
// Every DisconnectController call's controller handle, in order.
const std::vector<EFI_HANDLE> &DisconnectControllerCalls();
void OnConnectController(std::function<EFI_STATUS(EFI_HANDLE)> hook);

}  // namespace simfw
