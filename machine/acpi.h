// ACPI tables found through the firmware's configuration table.
#pragma once
#include "efi/efi.h"
#include "machine/acpi_tables.h"

// The first table with that 4-byte signature listed by the XSDT (root pointer revision 2
// and later) or the RSDT (revision 0), or null. Callers read a table only as far as
// AcpiTableCovers allows.
const AcpiTableHeader *FindAcpiTable(const CHAR8 *signature);
// The FACS hardware signature; EFI_UNSUPPORTED without FADT or FACS.
[[nodiscard]] EFI_STATUS GetMachineSignature(UINT32 *valueOut);
// From the MCFG's first allocation; EFI_NOT_FOUND without one or when its revision is not 1.
[[nodiscard]] EFI_STATUS GetPciConfigSpace(UINT64 *baseOut, UINT32 *startBusOut, UINT32 *endBusOut);
// The DSDT named by the FADT, or null.
const AcpiTableHeader *FindDsdt();

inline bool AcpiTableCovers(const AcpiTableHeader *table, UINTN offset, UINTN size) {
  return table && table->length >= offset && table->length - offset >= size;
}
