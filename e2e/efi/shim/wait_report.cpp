#include "e2e/efi/shim/wait_report.h"

#include "e2e/qemu_debug_ports.h"
#include "firmware/format.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

using WaitForEventFunction = EFI_STATUS(EFIAPI *)(UINTN, EFI_EVENT *, UINTN *);

constinit WaitForEventFunction gFirmwareWaitForEvent = nullptr;

EFI_STATUS EFIAPI ReportingWaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  // The debug console only: text on the console would land on the screen being shot.
  CHAR8 line[64];
  FormatString(line, sizeof line, "SHIM: waiting for %d events\n", count);
  DebugConsoleWrite(line);
  return gFirmwareWaitForEvent(count, events, index);
}

}  // namespace

EFI_STATUS ReportWaits() {
  if (gFirmwareWaitForEvent) return EFI_SUCCESS;
  gFirmwareWaitForEvent = gBS->WaitForEvent;
  // Images may check the table's CRC, so it is kept true after the change.
  const EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->WaitForEvent = ReportingWaitForEvent;
  gBS->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &crc);
  gBS->Hdr.CRC32 = crc;
  gBS->RestoreTPL(old);
  return EFI_SUCCESS;
}
