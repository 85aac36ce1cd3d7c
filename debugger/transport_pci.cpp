/*
 * Finds a PCI controller by location and class code and makes its register window usable. A caller
 * first runs PrepareControllerSearch, which may wait and connect drivers, since a controller
 * without a PCI I/O protocol cannot be found. ParsePciLocation turns the option text into a filter
 * for FindPciFunction, and the protocol found there goes to MapControllerRegisters, which checks
 * BAR 0 and enables the device. Nothing is kept between calls; results travel through the out
 * parameters.
 */
#include "debugger/transport_pci.h"

#include "firmware/firmware_pool.h"
#include "firmware/firmware_refs.h"
#include "firmware/handle_list.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kClassCodeOffset = 9;  // interface, subclass, base class
// Counted in 32-bit words. Four words reach byte 15 and so include the base class at byte 11.
constexpr UINTN kHeaderWordsRead = 4;   // the first 16 bytes
constexpr BOOLEAN kRecursive = 1;
constexpr UINT32 kMicrosecondsPerSecond = 1000000;
constexpr CHAR8 kConnectWaitOption[] = "/connectwait=";

// "/bus=3" yields 3. An absent option yields -1, the value that PciLocation uses for any.
INT32 OptionNumber(const CHAR8 *options, const CHAR8 *name) {
  const CHAR8 *at = StrFind(options, name);
  return at ? ParseDecimal32(at + StrLength(name)) : -1;
}

bool Matches(INT32 wanted, UINTN actual) { return wanted == -1 || static_cast<UINTN>(wanted) == actual; }

bool AtLocation(EFI_PCI_IO_PROTOCOL *pciIo, const PciLocation &where) {
  // Without a filter the firmware is not asked, so a function whose GetLocation fails can still be
  // chosen.
  if (where.segment == -1 && where.bus == -1 && where.device == -1 && where.function == -1) return true;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function))) return false;
  return Matches(where.segment, segment) && Matches(where.bus, bus) && Matches(where.device, device) &&
         Matches(where.function, function);
}

bool HasClassCode(EFI_PCI_IO_PROTOCOL *pciIo, const PciClassCode &wanted) {
  UINT8 header[kHeaderWordsRead * 4] = {};
  if (EFI_ERROR(pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, kHeaderWordsRead, header))) return false;
  // The bytes run from the least significant up: class 0C, subclass 03, interface 20 are stored as
  // 20, 03, 0C at offsets 9, 10 and 11.
  return header[kClassCodeOffset + 2] == wanted.baseClass && header[kClassCodeOffset + 1] == wanted.subClass &&
         header[kClassCodeOffset] == wanted.interface;
}

// Reads byte by byte because the descriptor's fields are byte arrays that need not be aligned.
UINT64 Le64At(const UINT8 *bytes) {
  UINT64 value = 0;
  for (UINT32 i = 0; i < 8; ++i) value |= static_cast<UINT64>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

EFI_STATUS ConnectAllControllers() {
  // Connecting can bring up new handles (bridges, their children): list again until the
  // count stands still.
  UINTN previous = static_cast<UINTN>(-1);
  for (;;) {
    HandleList list;
    const EFI_STATUS status = HandleListLocate(AllHandles, nullptr, &list);
    if (EFI_ERROR(status)) return status;
    // Counts of 40, 52 and 52 mean two rounds of connecting and a third listing that ends the
    // loop.
    if (list.count == previous) return EFI_SUCCESS;
    previous = list.count;
    // The status is ignored, since many handles are no controllers and a refusal by one must not
    // stop the others.
    for (EFI_HANDLE handle : list) gBS->ConnectController(handle, nullptr, nullptr, kRecursive);
  }
}

PciLocation ParsePciLocation(const CHAR8 *options) {
  return {OptionNumber(options, "/seg="), OptionNumber(options, "/bus="), OptionNumber(options, "/dev="),
          OptionNumber(options, "/func=")};
}

EFI_STATUS FindPciFunction(const PciLocation &location, const PciClassCode &classCode, EFI_PCI_IO_PROTOCOL **pciIoOut,
                           EFI_HANDLE *handleOut) {
  HandleList list;
  const EFI_STATUS status = HandleListByProtocol(EFI_PCI_IO_PROTOCOL_GUID, &list);
  if (EFI_ERROR(status)) return status;
  // The first match in the firmware's handle order wins. The outputs are written only then.
  for (EFI_HANDLE handle : list) {
    EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
    if (EFI_ERROR(ProtocolFromHandle(handle, EFI_PCI_IO_PROTOCOL_GUID, &pciIo)) || !pciIo) continue;
    if (!AtLocation(pciIo, location) || !HasClassCode(pciIo, classCode)) continue;
    *pciIoOut = pciIo;
    *handleOut = handle;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetBarResource(EFI_PCI_IO_PROTOCOL *pciIo, UINT8 barIndex, PciBarResource *resourceOut) {
  FirmwarePool<> resources;
  const EFI_STATUS status = pciIo->GetBarAttributes(pciIo, barIndex, nullptr, resources.Receive());
  if (EFI_ERROR(status)) {
    // A failed call hands over no buffer, so there must be nothing left to free.
    resources.ForgetAfterFailure();
    return status;
  }
  if (!resources) return EFI_NOT_FOUND;
  const auto *descriptor = static_cast<const EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR *>(resources.Get());
  // Anything but a QWORD descriptor (an end tag: the BAR is not implemented) describes no
  // usable window.
  if (descriptor->Descriptor != ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR) return EFI_NOT_FOUND;
  // The descriptor lies inside the pool buffer, so its values are copied out before that buffer is
  // released on return.
  resourceOut->base = Le64At(descriptor->RangeMinimum);
  resourceOut->length = Le64At(descriptor->AddressLength);
  resourceOut->memory = descriptor->ResourceType == ACPI_ADDRESS_SPACE_TYPE_MEMORY;
  return EFI_SUCCESS;
}

EFI_STATUS EnablePciDevice(EFI_PCI_IO_PROTOCOL *pciIo) {
  return pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable,
                           EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);
}

EFI_STATUS PrepareControllerSearch(const CHAR8 *options) {
  // One second at a time, so that a long wait cannot overflow the microsecond count.
  if (const CHAR8 *at = StrFind(options, kConnectWaitOption)) {
    const INT32 seconds = ParseDecimal32(at + StrLength(kConnectWaitOption));
    // A count of zero or less does not stall at all.
    for (INT32 i = 0; i < seconds; ++i) gBS->Stall(kMicrosecondsPerSecond);
  }
  return StrFind(options, "/connectall") ? ConnectAllControllers() : EFI_SUCCESS;
}

// barOut may be filled in even when the result is an error. A window ending exactly at 4 GB is
// accepted, such as base 0xFFFFF000 with length 0x1000.
EFI_STATUS MapControllerRegisters(EFI_PCI_IO_PROTOCOL *pciIo, UINT64 minimumLength, PciBarResource *barOut) {
  EFI_STATUS status = GetBarResource(pciIo, 0, barOut);
  if (EFI_ERROR(status)) return status;
  if (!barOut->memory || barOut->length < minimumLength) return EFI_NOT_FOUND;
  // Follows the type and length checks, so a BAR that fails them leaves the device as it was.
  status = EnablePciDevice(pciIo);
  if (EFI_ERROR(status)) return status;
  // The whole window must be reachable with 32-bit addresses.
  if (barOut->base + barOut->length > 0x100000000ULL) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}
