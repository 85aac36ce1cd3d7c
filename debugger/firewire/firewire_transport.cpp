// The boot debugger's transport over IEEE 1394: start-up on an OHCI controller and stop.
#include "debugger/firewire/firewire_transport.h"

#include "debugger/firewire/firewire_link.h"
#include "debugger/transport_pci.h"
#include "console/console.h"
#include "efi/protocols/vendor_firewire.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/physical.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

constexpr UINT64 kMinimumBarLength = 2048;
// The ROM's directory entry carries only the low 24 bits of the information block's address, so
// the area has to lie low in memory for the host to find it.
constexpr EFI_PHYSICAL_ADDRESS kDebugAreaHighest = 0xFFFFF;  // below 1 MB
constexpr CHAR8 kChannelOption[] = "/channel=";

// Prints the lookup's status and the interface address; a failed lookup does not stop the
// start-up.
void ReportProbeProtocol(EFI_HANDLE handle) {
  void *interface = nullptr;
  const EFI_STATUS status = ProtocolFromHandle(handle, FIREWIRE_CONTROLLER_PROBE_PROTOCOL_GUID, &interface);
  ConsolePrint("handle protocol %08x, %08x\n", status, static_cast<UINT32>(PtrToPhys(interface)));
}

}  // namespace

EFI_STATUS FirewireStart(const CHAR8 *options) {
  const CHAR8 *channelOption = options ? StrFind(options, kChannelOption) : nullptr;
  if (!channelOption) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = PrepareControllerSearch(options);
  if (EFI_ERROR(status)) return status;
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  EFI_HANDLE handle = nullptr;
  status = FindPciFunction(ParsePciLocation(options),
                           {PCI_CLASS_SERIAL_BUS_1394_BASE, PCI_CLASS_SERIAL_BUS_1394, PCI_INTERFACE_OHCI_1394}, &pciIo,
                           &handle);
  if (EFI_ERROR(status)) return status;

  ReportProbeProtocol(handle);
  // Drivers bound to the controller must let go before its registers are taken over here. The
  // result is ignored; the reports on either side show the state before and after.
  gBS->DisconnectController(handle, nullptr, nullptr);
  ReportProbeProtocol(handle);

  PciBarResource bar = {};
  status = MapControllerRegisters(pciIo, kMinimumBarLength, &bar);
  if (EFI_ERROR(status)) return status;

  // The ceiling on input, the address of the allocated pages on return.
  EFI_PHYSICAL_ADDRESS at = kDebugAreaHighest;
  auto *area = static_cast<FirewireDebugArea *>(
      PageAlloc(AllocateMaxAddress, EfiReservedMemoryType, kFirewireDebugAreaPages, &at));
  if (!area) return EFI_OUT_OF_RESOURCES;
  // Gives the pages back if the controller fails to start; Release() below ends that once
  // gFirewireLink keeps them.
  PageBlock release(at);
  MemFill(area, 0, sizeof *area);

  // Set before the controller is touched: FirewireInitController reaches both the registers and
  // the area through this global.
  gFirewireLink = {static_cast<UINTN>(bar.base), area};
  // Parsing starts after the equals sign: "/channel=12" gives 12.
  const UINT32 channel = static_cast<UINT32>(ParseDecimal32(channelOption + StrLength(kChannelOption)));
  if (!FirewireInitController(channel)) {
    gFirewireLink = {};
    return EFI_DEVICE_ERROR;
  }
  release.Release();
  // No acknowledgements on this link: ids only grow.
  gBootDebugger.nextIdToSend = 0;
  return EFI_SUCCESS;
}

// The controller is closed while the area and registers are still known, and only then are the
// pages freed. With no area, as after a failed start or an earlier stop, nothing is touched.
void FirewireStop() {
  if (gFirewireLink.area) {
    FirewireCloseController();
    PageFree(PtrToPhys(gFirewireLink.area));
  }
  gFirewireLink = {};
}

constinit const KdTransport kFirewireTransport = {FirewireStart, FirewireSendPacket, FirewireReceivePacket,
                                                  FirewireStop};
