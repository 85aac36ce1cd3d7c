// Defaults for "ROM" and "MLB" when the firmware keeps none in NVRAM: the machine's
// hardware address and board serial from the top of the firmware flash.
#include "arch/x86/cpu.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "machine/platform.h"
#include "machine/platform_variables.h"

namespace {

constexpr UINT64 kFlashRomAddress = 0xFFFFFF01;
constexpr UINTN kRomSize = 6;
constexpr UINT64 kFlashBoardRecordsAddress = 0xFFFFFF08;
constexpr UINTN kBoardRecordSize = 18;
constexpr UINTN kBoardRecordCount = 4;
constexpr UINTN kMlbMaxSize = 128;
constexpr UINT8 kUnusedRecord = 0xFF;
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A value larger than expected is the firmware's own and stays: firmware refuses to
// rewrite a variable under other attributes, and replacing a non-volatile one with a
// volatile copy is not the loader's to do.
bool VariablePresent(const CHAR16 *name, void *buffer, UINTN size) {
  const EFI_STATUS status = VariableRead(name, PLATFORM_VENDOR_VARIABLE_GUID, buffer, &size);
  return !EFI_ERROR(status) || status == EFI_BUFFER_TOO_SMALL;
}

void ProvideRom() {
  UINT8 rom[kRomSize];
  if (VariablePresent(u"ROM", rom, sizeof rom)) return;
  ArchReadPhysical(kFlashRomAddress, rom, sizeof rom);
  gRT->SetVariable(u"ROM", &PLATFORM_VENDOR_VARIABLE_GUID, kVolatileAttributes, sizeof rom, rom);
}

// The records fill up in order; the last one written holds the current serial, its text
// ended by a blank.
void ProvideMlb() {
  UINT8 existing[kMlbMaxSize];
  if (VariablePresent(u"MLB", existing, sizeof existing)) return;
  UINT8 records[kBoardRecordSize * kBoardRecordCount];
  MemFill(records, 0xFF, sizeof records);
  ArchReadPhysical(kFlashBoardRecordsAddress, records, sizeof records);
  UINTN firstUnused = 0;
  while (firstUnused < kBoardRecordCount && records[firstUnused * kBoardRecordSize] != kUnusedRecord) ++firstUnused;
  if (firstUnused == 0 || firstUnused == kBoardRecordCount) return;
  const UINT8 *serial = records + (firstUnused - 1) * kBoardRecordSize;
  UINTN length = 0;
  while (length < kBoardRecordSize && serial[length] != ' ') ++length;
  if (length == 0) return;
  gRT->SetVariable(u"MLB", &PLATFORM_VENDOR_VARIABLE_GUID, kVolatileAttributes, length, serial);
}

}  // namespace

EFI_STATUS ProvideRomAndMlb() {
  if (!gRT) return EFI_SUCCESS;
  ProvideRom();
  ProvideMlb();
  return EFI_SUCCESS;
}
