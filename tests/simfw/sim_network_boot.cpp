/*
 * Serves stored DHCP and BSDP responses through the usual exchange of asking for the size and then
 * reading. Both protocol entries find their model from the protocol pointer and leave the work to
 * Serve, which logs the call and applies the errors and sizes set in the response.
 */
#include "tests/simfw/sim_network_boot.h"

#include <algorithm>
#include <cstring>

namespace simfw {
namespace {

EFI_STATUS Serve(SimNetworkResponse &response, UINTN *size, void *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  response.calls.emplace_back(buffer != nullptr, *size);
  // Fails size queries as well, whereas readError shows only once the buffer is large enough.
  if (EFI_ERROR(response.queryError)) return response.queryError;
  // SIZE_MAX means the real size. With 300 bytes of data and a reportedSize of 10, a 10-byte
  // buffer is accepted and filled.
  const size_t needed = response.reportedSize == SIZE_MAX ? response.data.size() : response.reportedSize;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(response.readError)) return response.readError;
  // Bounded by both buffer and data, whatever size was reported.
  const size_t written = std::min<size_t>(*size, response.data.size());
  std::memcpy(buffer, response.data.data(), written);
  *size = response.filledReport == SIZE_MAX ? written : response.filledReport;
  return EFI_SUCCESS;
}

SimNetworkBootInformation *Model(NETWORK_BOOT_INFORMATION_PROTOCOL *self) {
  // Holds only while protocol sits at the very start of the model.
  return reinterpret_cast<SimNetworkBootInformation *>(self);
}

EFI_STATUS EFIAPI GetDhcpResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *self, UINTN *size, void *buffer) {
  return Serve(Model(self)->dhcp, size, buffer);
}
EFI_STATUS EFIAPI GetBsdpResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *self, UINTN *size, void *buffer) {
  return Serve(Model(self)->bsdp, size, buffer);
}

}  // namespace

SimNetworkBootInformation &InstallNetworkBootInformation(EFI_HANDLE handle) {
  auto model = std::make_unique<SimNetworkBootInformation>();
  model->protocol.GetDhcpResponse = GetDhcpResponse;
  model->protocol.GetBsdpResponse = GetBsdpResponse;
  SimNetworkBootInformation *kept = Keep(std::move(model));
  InstallProtocol(handle ? handle : NewHandle(), NETWORK_BOOT_INFORMATION_PROTOCOL_GUID, &kept->protocol);
  return *kept;
}

}  // namespace simfw
