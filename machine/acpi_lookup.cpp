#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "machine/acpi.h"

namespace {

const AcpiRootPointer *FindRootPointer() {
  if (!gST || !gST->ConfigurationTable) return nullptr;
  const AcpiRootPointer *found = nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = gST->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, EFI_ACPI_20_TABLE_GUID))
      return static_cast<const AcpiRootPointer *>(entry.VendorTable);
    if (GuidEqual(entry.VendorGuid, EFI_ACPI_TABLE_GUID))
      found = static_cast<const AcpiRootPointer *>(entry.VendorTable);
  }
  return found;
}

bool SignatureIs(const AcpiTableHeader *table, const CHAR8 *signature) {
  return table && MemCompare(table->signature, signature, 4) == 0;
}

// Entries of an RSDT (4 bytes each) or XSDT (8 bytes each, the low 32 bits used). A
// length below the header has no entries.
const AcpiTableHeader *SearchEntries(const AcpiTableHeader *root, UINTN entrySize, const CHAR8 *signature) {
  if (!root || root->length < sizeof(AcpiTableHeader)) return nullptr;
  const UINTN count = (root->length - sizeof(AcpiTableHeader)) / entrySize;
  const auto *entries = reinterpret_cast<const UINT8 *>(root) + sizeof(AcpiTableHeader);
  for (UINTN i = 0; i < count; ++i) {
    UINT32 address = 0;
    MemCopy(&address, entries + i * entrySize, sizeof address);
    if (!address) continue;
    const auto *table = static_cast<const AcpiTableHeader *>(PhysToPtr(address));
    if (SignatureIs(table, signature)) return table;
  }
  return nullptr;
}

}  // namespace

const AcpiTableHeader *FindAcpiTable(const CHAR8 *signature) {
  const AcpiRootPointer *root = FindRootPointer();
  if (!root) return nullptr;
  if (root->revision == 0) {
    if (!root->rsdtAddress) return nullptr;
    return SearchEntries(static_cast<const AcpiTableHeader *>(PhysToPtr(root->rsdtAddress)), 4, signature);
  }
  if (root->revision >= 2) {
    if (!root->xsdtAddressLow) return nullptr;
    return SearchEntries(static_cast<const AcpiTableHeader *>(PhysToPtr(root->xsdtAddressLow)), 8, signature);
  }
  return nullptr;  // revision 1 was never a published layout
}
