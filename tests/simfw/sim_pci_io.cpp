// The PCI I/O protocol of simulated PCI functions, and ConnectController.
#include "tests/simfw/sim_pci_io.h"

#include <cstring>
#include <list>

#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Presents simulated PCI functions through the PCI I/O protocol and records the controller connect
// and disconnect calls. AddPciIoFunction fills in a function and installs its protocol on a new
// handle; protocol calls then get back to that function through Self and work on its config bytes,
// BAR fields and injected statuses. The functions, call records and connect hook share one
// PciIoModel, created on first use and kept with the simulated firmware.
struct PciIoModel;
PciIoModel *gModel = nullptr;

struct PciIoModel {
  std::list<SimPciIoFunction> functions;  // stable addresses
  std::vector<ConnectCall> connectCalls;
  std::vector<EFI_HANDLE> disconnectCalls;
  std::function<EFI_STATUS(EFI_HANDLE)> connectHook;
  ~PciIoModel() {
    // Lets Model build a new one after the firmware's kept objects are freed; the test spares a
    // newer model.
    if (gModel == this) gModel = nullptr;
  }
};

PciIoModel &Model() {
  if (!gModel) gModel = Keep(std::make_unique<PciIoModel>());
  return *gModel;
}

SimPciIoFunction &Self(EFI_PCI_IO_PROTOCOL *self) { return *reinterpret_cast<SimPciIoFunction *>(self); }

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    case EfiPciIoWidthUint64:
      return 8;
  }
  return 0;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                             void *buffer) {
  SimPciIoFunction &f = Self(self);
  ++f.configReads;
  if (EFI_ERROR(f.configReadStatus)) return f.configReadStatus;
  const UINTN bytes = WidthBytes(width) * count;
  // The order of the tests matters: an unknown width gives 0 bytes and is rejected before the
  // modulo could divide by zero. In the 256-byte space, one 32-bit read at 0xFC ends exactly at
  // 256 and passes, while two would end at 260 and fail.
  if (!buffer || !bytes || offset % WidthBytes(width) || offset + bytes > f.config.size()) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, f.config.data() + offset, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                              void *buffer) {
  SimPciIoFunction &f = Self(self);
  const UINTN bytes = WidthBytes(width) * count;
  if (!buffer || !bytes || offset + bytes > f.config.size()) return EFI_INVALID_PARAMETER;
  std::memcpy(f.config.data() + offset, buffer, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function) {
  SimPciIoFunction &f = Self(self);
  if (EFI_ERROR(f.getLocationStatus)) return f.getLocationStatus;
  if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
  *segment = f.segment;
  *bus = f.bus;
  *device = f.device;
  *function = f.function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                             UINT64 attributes, UINT64 *result) {
  SimPciIoFunction &f = Self(self);
  // Recorded before the injected status is returned, so failed calls show up in attributeCalls
  // too.
  f.attributeCalls.push_back({operation, attributes});
  if (result) *result = 0;
  return f.attributesStatus;
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *self, UINT8 barIndex, UINT64 *supports, void **resources) {
  SimPciIoFunction &f = Self(self);
  if (EFI_ERROR(f.getBarAttributesStatus)) return f.getBarAttributesStatus;
  if (barIndex > 5 || (!supports && !resources)) return EFI_INVALID_PARAMETER;
  if (supports) *supports = EFI_PCI_IO_ATTRIBUTE_MEMORY;
  if (!resources) return EFI_SUCCESS;
  Bytes d;
  if (f.describeBar && barIndex == 0) {
    // An ACPI QWORD descriptor takes 46 bytes: 3 up to and including the length field's end, then
    // the 43 that the field states. The maximum is inclusive, so base 0xFEB00000 with length 0x800
    // gives 0xFEB007FF.
    d.assign(46, 0);
    d[0] = ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR;
    PutLe(d, 1, 43, 2);
    d[3] = f.barResourceType;
    PutLe(d, 14, f.barBase, 8);
    PutLe(d, 22, f.barBase + f.barLength - 1, 8);
    PutLe(d, 38, f.barLength, 8);
  }
  // The two-byte end tag closes the list and is all that comes back for BARs 1 to 5.
  d.push_back(ACPI_END_TAG_DESCRIPTOR);
  d.push_back(0);
  void *block = nullptr;
  // The block comes from pool because the caller owns the result and releases it with FreePool.
  const EFI_STATUS status = detail::AllocatePool(EfiBootServicesData, d.size(), &block);
  if (EFI_ERROR(status)) return status;
  std::memcpy(block, d.data(), d.size());
  *resources = block;
  return EFI_SUCCESS;
}

}  // namespace

SimPciIoFunction &AddPciIoFunction(UINTN bus, UINTN device, UINTN function, uint8_t baseClass, uint8_t subClass,
                                   uint8_t interface, UINTN segment) {
  // The installed protocol pointer lies inside this element, so it must be built in place and
  // never move.
  SimPciIoFunction &f = Model().functions.emplace_back();
  f.protocol = {};
  f.protocol.Pci.Read = ConfigRead;
  f.protocol.Pci.Write = ConfigWrite;
  f.protocol.GetLocation = GetLocation;
  f.protocol.Attributes = Attributes;
  f.protocol.GetBarAttributes = GetBarAttributes;
  f.segment = segment;
  f.bus = bus;
  f.device = device;
  f.function = function;
  PutLe(f.config, 0, 0x8086, 2);
  PutLe(f.config, 2, 0x1C2D, 2);
  // The class code is stored lowest part first: 0C/00/10 becomes 10 00 0C at offsets 9 to 11.
  f.config[9] = interface;
  f.config[10] = subClass;
  f.config[11] = baseClass;
  f.handle = NewHandle();
  InstallProtocol(f.handle, EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
  return f;
}

// Follows the next pointers from 0x34 to the first zero and writes offset there. Adding 0x40 and
// then 0x50 sets byte 0x34 to 0x40 and byte 0x41 to 0x50. The offset must not be 0, and offset + 2
// + the body size must stay within the 256 bytes.
void AddPciCapability(SimPciIoFunction &f, uint8_t offset, uint8_t id, const Bytes &body) {
  f.config[6] |= 0x10;  // the status register's capability-list bit
  // Link at the end of the list.
  uint8_t *link = &f.config[0x34];
  while (*link) link = &f.config[*link + 1];
  *link = offset;
  f.config[offset] = id;
  f.config[offset + 1] = 0;
  std::copy(body.begin(), body.end(), f.config.begin() + offset + 2);
}

const std::vector<ConnectCall> &ConnectControllerCalls() { return Model().connectCalls; }

const std::vector<EFI_HANDLE> &DisconnectControllerCalls() { return Model().disconnectCalls; }

void OnConnectController(std::function<EFI_STATUS(EFI_HANDLE)> hook) { Model().connectHook = std::move(hook); }

namespace detail {

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE handle, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN recursive) {
  if (!CheckBootServices("ConnectController")) return EFI_UNSUPPORTED;
  if (!handle) return EFI_INVALID_PARAMETER;
  PciIoModel &m = Model();
  // Recorded before the hook runs, so the hook already finds its own call in the list. Calls with
  // a null handle are not recorded.
  m.connectCalls.push_back({handle, recursive != 0});
  return m.connectHook ? m.connectHook(handle) : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE handle, EFI_HANDLE, EFI_HANDLE) {
  if (!CheckBootServices("DisconnectController")) return EFI_UNSUPPORTED;
  if (!handle) return EFI_INVALID_PARAMETER;
  Model().disconnectCalls.push_back(handle);
  return EFI_SUCCESS;
}

}  // namespace detail
}  // namespace simfw
