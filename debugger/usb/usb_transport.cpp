// The boot debugger's transport over a USB 2.0 debug cable on an EHCI debug port.
#include "debugger/usb/usb_transport.h"

#include "debugger/transport_pci.h"
#include "debugger/usb/usb_link.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kMinimumBarLength = 1024;
// Bounds the walk in FindDebugPortOffset: capabilities are at least 4 bytes long, and the 192
// bytes after the 64-byte standard header hold 48 of them.
constexpr UINT32 kDebugPortCapabilityWalkLimit = 48;  // capabilities that fit config space
constexpr CHAR8 kTargetNameOption[] = "/targetname=";

constexpr KdPacketLink kUsbPacketLink = {UsbWriteMessage, UsbReadMessage};

bool IsNameCharacter(CHAR8 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Stores the option's value in upper case, stopping at the first character that is not a letter,
// digit, hyphen or underscore, or at kUsbTargetNameMax. "/targetname=Box-1 /bus=0" gives BOX-1 and
// length 5. The option must be present in the string, which UsbStart checks first.
void TakeTargetName(UsbLink &link, const CHAR8 *options) {
  const CHAR8 *name = StrFind(options, kTargetNameOption) + StrLength(kTargetNameOption);
  UINT32 length = 0;
  for (; length < kUsbTargetNameMax && IsNameCharacter(name[length]); ++length)
    link.name[length] =
        name[length] >= 'a' && name[length] <= 'z' ? static_cast<CHAR8>(name[length] - 'a' + 'A') : name[length];
  link.name[length] = 0;
  link.nameLength = static_cast<UINT8>(length);
}

[[nodiscard]] EFI_STATUS ReadConfig(EFI_PCI_IO_PROTOCOL *pciIo, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                    void *value) {
  return pciIo->Pci.Read(pciIo, width, offset, 1, value);
}

// The offset of the debug port block in BAR 0, from the PCI capability list; false
// when the list has no usable debug port capability.
bool FindDebugPortOffset(EFI_PCI_IO_PROTOCOL *pciIo, UINT32 *offsetOut) {
  UINT16 status = 0;
  if (EFI_ERROR(ReadConfig(pciIo, EfiPciIoWidthUint16, PCI_STATUS_OFFSET, &status)) ||
      !(status & PCI_STATUS_CAPABILITY_LIST))
    return false;
  UINT8 pointer = 0;
  if (EFI_ERROR(ReadConfig(pciIo, EfiPciIoWidthUint8, PCI_CAPABILITY_POINTER_OFFSET, &pointer))) return false;
  // A list that loops back on itself would otherwise be walked for ever.
  for (UINT32 walked = 0; walked < kDebugPortCapabilityWalkLimit; ++walked) {
    // Pointer 0 ends the list. Capabilities are aligned to 4 bytes, so a pointer with either low
    // bit set is not followed.
    if (pointer == 0 || (pointer & 3)) return false;
    PciDebugPortCapability capability = {};
    // One 32-bit read fetches the id, the next pointer and the offset and BAR field together.
    if (EFI_ERROR(ReadConfig(pciIo, EfiPciIoWidthUint32, pointer, &capability))) return false;
    if (capability.id == PCI_CAPABILITY_DEBUG_PORT) {
      // The bits above the offset name the BAR that holds the debug port. The offset is later
      // added to the base of the one BAR that was mapped, so a port in another BAR is refused.
      if ((capability.offsetAndBar >> PCI_DEBUG_PORT_BAR_SHIFT) != PCI_DEBUG_PORT_BAR_EXPECTED) return false;
      *offsetOut = capability.offsetAndBar & PCI_DEBUG_PORT_OFFSET_MASK;
      return true;
    }
    pointer = capability.next;
  }
  return false;
}

// The register blocks, each checked to lie within the BAR so that no access leaves the
// controller's window.
bool LocateRegisters(UsbLink &link, EFI_PCI_IO_PROTOCOL *pciIo, UINT64 barLength) {
  UINT32 debugOffset = 0;
  if (!FindDebugPortOffset(pciIo, &debugOffset)) return false;
  // The whole block must fit, not just its first byte. This runs before the address is stored in
  // the link.
  if (debugOffset + sizeof(EhciDebugPortRegisters) > barLength) return false;
  link.debugRegisters = link.capabilityRegisters + debugOffset;

  UINT32 capLength, parameters;
  if (!EhciRead(link.capabilityRegisters + EHCI_CAPLENGTH, &capLength) ||
      !EhciRead(link.capabilityRegisters + EHCI_HCSPARAMS, &parameters))
    return false;
  // CAPLENGTH is the low byte of this dword and the interface version fills the upper half, so
  // 0x01000020 puts the operational registers 0x20 bytes into the BAR.
  const UINT32 operationalOffset = capLength & 0xFF;
  link.operationalRegisters = link.capabilityRegisters + operationalOffset;

  const UINT32 ports = parameters & EHCI_HCSPARAMS_PORT_COUNT;
  const UINT32 debugPort = (parameters >> EHCI_HCSPARAMS_DEBUG_PORT_SHIFT) & EHCI_HCSPARAMS_DEBUG_PORT_MASK;
  // Ports are numbered from 1, and 0 means that the controller has no debug port.
  if (debugPort == 0 || debugPort > ports) return false;
  link.debugPortNumber = debugPort;
  // Each port has a 4-byte status register and port 1 comes first, so for port 2 the window must
  // reach 8 bytes past EHCI_PORTSC_FIRST.
  const UINT64 registersEnd = operationalOffset + EHCI_PORTSC_FIRST + 4 * debugPort;
  return registersEnd <= barLength;
}

// The short-circuit keeps the order: registers are located first, then the controller is reset and
// started, then the cable is connected. A failure in any step becomes EFI_DEVICE_ERROR.
[[nodiscard]] EFI_STATUS StartLink(UsbLink &link, EFI_PCI_IO_PROTOCOL *pciIo, UINT64 barLength, const CHAR8 *options) {
  if (!LocateRegisters(link, pciIo, barLength) || !EhciResetAndStart(link) ||
      !UsbConnect(link, StrFind(options, "/waitusb") != nullptr))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS UsbStart(const CHAR8 *options) {
  // Checked before any controller is searched for, and TakeTargetName depends on it.
  if (!options || !StrFind(options, kTargetNameOption)) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = PrepareControllerSearch(options);
  if (EFI_ERROR(status)) return status;
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  EFI_HANDLE handle = nullptr;
  status = FindPciFunction(ParsePciLocation(options), {PCI_CLASS_SERIAL_BUS, PCI_SUBCLASS_USB, PCI_INTERFACE_EHCI},
                           &pciIo, &handle);
  if (EFI_ERROR(status)) return status;
  PciBarResource bar = {};
  status = MapControllerRegisters(pciIo, kMinimumBarLength, &bar);
  if (EFI_ERROR(status)) return status;

  PoolPtr<UsbLink> link = PoolPtr<UsbLink>::Allocate(sizeof(UsbLink));
  if (!link) return EFI_OUT_OF_RESOURCES;
  // Fields that are not filled in below start at zero.
  MemFill(link.Get(), 0, sizeof(UsbLink));
  link.Get()->capabilityRegisters = static_cast<UINTN>(bar.base);
  TakeTargetName(*link.Get(), options);

  // The transfers below reach the link through the transport's own reference.
  gUsbLink = link.Get();
  status = StartLink(*link.Get(), pciIo, bar.length, options);
  if (EFI_ERROR(status)) {
    // The link is still owned by the local pointer and goes away on return, so the shared
    // reference must not outlive it.
    gUsbLink = nullptr;
    return status;
  }
  // From here gUsbLink alone keeps the link, and UsbStop frees it.
  link.Release();
  KdResetPacketIds();
  return EFI_SUCCESS;
}

void UsbSendPacket(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength) {
  KdLinkSendPacket(&kUsbPacketLink, type, message, messageLength, data, dataLength);
}

UINT32 UsbReceivePacket(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength, void *data,
                        UINT32 dataCapacity, UINT32 *dataLength) {
  return KdLinkReceivePacket(&kUsbPacketLink, wantedType, message, messageCapacity, messageLength, data, dataCapacity,
                             dataLength);
}

// Ends the ownership that UsbStart handed to gUsbLink. Packets can be exchanged again only after
// another successful UsbStart.
void UsbStop() {
  PoolFree(gUsbLink);
  gUsbLink = nullptr;
}

constinit const KdTransport kUsbTransport = {UsbStart, UsbSendPacket, UsbReceivePacket, UsbStop};
