// The boot servers' answers, handed to the kernel as the firmware received them.
#include "efi/protocols/network_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/protocol_lookup.h"
#include "devicetree/device_tree.h"
#include "netboot/netboot.h"

namespace {

// Each answer is one UDP datagram; a larger size cannot be a server's response.
constexpr UINTN kMaxResponseSize = 65535;

NETWORK_BOOT_INFORMATION_PROTOCOL *FindNetworkBootInformation(EFI_HANDLE bootDeviceHandle) {
  NETWORK_BOOT_INFORMATION_PROTOCOL *information = nullptr;
  if (bootDeviceHandle &&
      !EFI_ERROR(ProtocolFromHandle(bootDeviceHandle, NETWORK_BOOT_INFORMATION_PROTOCOL_GUID, &information)) &&
      information)
    return information;
  information = nullptr;
  if (EFI_ERROR(ProtocolLocate(NETWORK_BOOT_INFORMATION_PROTOCOL_GUID, &information))) return nullptr;
  return information;
}

// Publishes one response as property name. False when the firmware has no usable size for
// it or memory runs out, after which nothing further is asked; a failed read of a size it
// did report leaves only this property out.
bool PublishResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *information, NETWORK_BOOT_GET_RESPONSE getResponse,
                     DeviceTreeNode *chosen, const CHAR8 *name) {
  if (!getResponse) return false;
  UINTN size = 0;
  if (getResponse(information, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  if (size == 0 || size > kMaxResponseSize) return false;
  PoolPtr<UINT8> response = PoolPtr<UINT8>::Allocate(size);
  if (!response) return false;
  UINTN filled = size;
  if (EFI_ERROR(getResponse(information, &filled, response.Get())) || filled > size) return true;
  // Copied: the buffer goes when this returns.
  (void)DeviceTreeAddProperty(chosen, name, filled ? response.Get() : nullptr, static_cast<UINT32>(filled), true);
  return true;
}

}  // namespace

EFI_STATUS PublishNetworkBootInfo(EFI_HANDLE bootDeviceHandle) {
  NETWORK_BOOT_INFORMATION_PROTOCOL *information = FindNetworkBootInformation(bootDeviceHandle);
  if (!information) return EFI_SUCCESS;
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  if (!chosen) return EFI_OUT_OF_RESOURCES;
  if (PublishResponse(information, information->GetDhcpResponse, chosen, "dhcp-response"))
    PublishResponse(information, information->GetBsdpResponse, chosen, "bsdp-response");
  return EFI_SUCCESS;
}
