// The vendor network-boot information protocol of the simulated firmware (sim_network_boot.cpp).
#pragma once
#include "efi/protocols/network_boot.h"
#include "tests/simfw/simfw.h"

namespace simfw {

// One of the two answers, served with the size protocol of GetVariable.
struct SimNetworkResponse {
  Bytes data;
  EFI_STATUS queryError = EFI_SUCCESS;        // when set, every call answers it
  EFI_STATUS readError = EFI_SUCCESS;         // when set, calls with a large enough buffer fail with it
  size_t reportedSize = SIZE_MAX;             // the size asked for; SIZE_MAX: data.size()
  size_t filledReport = SIZE_MAX;             // *size after a fill; SIZE_MAX: the bytes written
  std::vector<std::pair<bool, UINTN>> calls;  // (buffer given, *size passed in) of every call
};
struct SimNetworkBootInformation {
  NETWORK_BOOT_INFORMATION_PROTOCOL protocol;  // first: the loader's pointer is the model's
  SimNetworkResponse dhcp;
  SimNetworkResponse bsdp;
};
// On the given handle, or on a new one when handle is null.
SimNetworkBootInformation &InstallNetworkBootInformation(EFI_HANDLE handle = nullptr);

}  // namespace simfw
