// The PCI functions the debugger's transports drive, found and enabled through the
// firmware's PCI I/O protocol.
#pragma once
#include "efi/efi.h"
#include "efi/protocols/pci_io.h"

// Where a controller must sit; -1 in a field means any.
struct PciLocation {
  INT32 segment;
  INT32 bus;
  INT32 device;
  INT32 function;
};

struct PciClassCode {
  UINT8 baseClass;
  UINT8 subClass;
  UINT8 interface;
};

struct PciBarResource {
  UINT64 base;
  UINT64 length;
  bool memory;
};

// Lets every driver bind, so that controllers behind bridges get their PCI I/O protocol.
[[nodiscard]] EFI_STATUS ConnectAllControllers();
// "/seg=", "/bus=", "/dev=" and "/func=" of the option text.
PciLocation ParsePciLocation(const CHAR8 *options);
// The first function at the location with the class code, or EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS FindPciFunction(const PciLocation &location, const PciClassCode &classCode,
                                         EFI_PCI_IO_PROTOCOL **pciIoOut, EFI_HANDLE *handleOut);
[[nodiscard]] EFI_STATUS GetBarResource(EFI_PCI_IO_PROTOCOL *pciIo, UINT8 barIndex, PciBarResource *resourceOut);
// Memory decoding and bus mastering.
[[nodiscard]] EFI_STATUS EnablePciDevice(EFI_PCI_IO_PROTOCOL *pciIo);

// What both transports do before looking for their controller: "/connectwait=" seconds of
// stalling, then "/connectall". A failure of the latter is returned.
[[nodiscard]] EFI_STATUS PrepareControllerSearch(const CHAR8 *options);
// BAR 0 of the controller as its register block: memory of at least minimumLength bytes
// below 4 GB (else EFI_NOT_FOUND), with decoding and bus mastering enabled.
[[nodiscard]] EFI_STATUS MapControllerRegisters(EFI_PCI_IO_PROTOCOL *pciIo, UINT64 minimumLength,
                                                PciBarResource *barOut);
