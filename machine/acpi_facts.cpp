/*
 * Reads machine facts out of ACPI tables: the FACS hardware signature, the DSDT's place and the
 * first PCI configuration window. Each query looks its table up by signature, and a missing or
 * truncated one ends it early. The FADT leads on to both the FACS and the DSDT by physical
 * address. No state is kept here between calls.
 */
#include "firmware/physical.h"
#include "firmware/text.h"
#include "machine/acpi.h"

namespace {

// A field the table's length does not reach reads as 0.
template <typename T>
T ReadField(const AcpiTableHeader *table, UINTN offset) {
  T value = 0;
  // Copied bytewise, since a table offset need not be aligned for T.
  if (AcpiTableCovers(table, offset, sizeof value))
    MemCopy(&value, reinterpret_cast<const UINT8 *>(table) + offset, sizeof value);
  return value;
}

// The 32-bit address field, or from FADT revision 3 on its 64-bit successor when set.
UINT32 FadtAddress(const AcpiTableHeader *fadt, UINTN legacyOffset, UINTN extendedOffset) {
  UINT32 address = ReadField<UINT32>(fadt, legacyOffset);
  if (fadt->revision > 2) {
    const UINT64 extended = ReadField<UINT64>(fadt, extendedOffset);
    // Zero, which a table too short for the field also yields, leaves the legacy address in force.
    if (extended) address = static_cast<UINT32>(extended);
  }
  return address;
}

// A table shorter than its own header is treated as absent.
const AcpiTableHeader *FindCompleteTable(const CHAR8 *signature) {
  const AcpiTableHeader *table = FindAcpiTable(signature);
  // The check also fails for null, so callers have one case to handle.
  return AcpiTableCovers(table, 0, sizeof(AcpiTableHeader)) ? table : nullptr;
}

}  // namespace

EFI_STATUS GetMachineSignature(UINT32 *valueOut) {
  const AcpiTableHeader *fadt = FindCompleteTable("FACP");
  if (!fadt) return EFI_UNSUPPORTED;
  const UINT32 facsAddress =
      FadtAddress(fadt, __builtin_offsetof(AcpiFadtPrefix, firmwareControl), kFadtExtendedFacsOffset);
  if (!facsAddress) return EFI_UNSUPPORTED;
  const auto *facs = static_cast<const AcpiFacsPrefix *>(PhysToPtr(facsAddress));
  // The FACS lacks the common table header, so its own length field is tested.
  if (facs->length < sizeof(AcpiFacsPrefix)) return EFI_UNSUPPORTED;
  if (valueOut) *valueOut = facs->hardwareSignature;
  return EFI_SUCCESS;
}

const AcpiTableHeader *FindDsdt() {
  const AcpiTableHeader *fadt = FindCompleteTable("FACP");
  if (!fadt) return nullptr;
  const UINT32 address = FadtAddress(fadt, __builtin_offsetof(AcpiFadtPrefix, dsdt), kFadtExtendedDsdtOffset);
  return address ? static_cast<const AcpiTableHeader *>(PhysToPtr(address)) : nullptr;
}

EFI_STATUS GetPciConfigSpace(UINT64 *baseOut, UINT32 *startBusOut, UINT32 *endBusOut) {
  const AcpiTableHeader *mcfg = FindCompleteTable("MCFG");
  if (!mcfg || mcfg->revision != 1) return EFI_NOT_FOUND;
  // Only the bytes through endBus, the last field read below, must be present.
  if (!AcpiTableCovers(mcfg, __builtin_offsetof(AcpiMcfg, first), __builtin_offsetof(AcpiMcfgAllocation, endBus) + 1))
    return EFI_NOT_FOUND;  // no allocation entry
  const auto *table = reinterpret_cast<const AcpiMcfg *>(mcfg);
  // Widened before the shift: high 1 and low 0xE0000000 give 0x1E0000000.
  if (baseOut) *baseOut = (static_cast<UINT64>(table->first.baseAddressHigh) << 32) | table->first.baseAddressLow;
  if (startBusOut) *startBusOut = table->first.startBus;
  if (endBusOut) *endBusOut = table->first.endBus;
  return EFI_SUCCESS;
}
