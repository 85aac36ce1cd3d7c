/*
 * Swaps the boot-services slot for SetWatchdogTimer and puts it back, with the saved pointer and
 * the record in globals that the constructor resets. Only one recorder may live at a time: a
 * second would save the wrapper as the firmware's function, and the wrapper would then call
 * itself.
 */
#include "e2e/efi/shim/watchdog.h"

#include "firmware/firmware_refs.h"

namespace {

using SetWatchdogFunction = EFI_STATUS(EFIAPI *)(UINTN, UINT64, UINTN, CHAR16 *);

constinit SetWatchdogFunction gFirmwareSetWatchdog = nullptr;
constinit WatchdogCalls gCalls = {};

EFI_STATUS EFIAPI RecordingSetWatchdog(UINTN timeout, UINT64 code, UINTN dataSize, CHAR16 *data) {
  ++gCalls.count;
  gCalls.timeout = timeout;
  gCalls.code = code;
  gCalls.dataSize = dataSize;
  return gFirmwareSetWatchdog(timeout, code, dataSize, data);
}

// Images may check the table's CRC, so it is kept true after every change of a slot.
void SetWatchdogSlot(SetWatchdogFunction function) {
  const EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->SetWatchdogTimer = function;
  // The CRC is defined over the header with this field at 0.
  gBS->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &crc);
  gBS->Hdr.CRC32 = crc;
  gBS->RestoreTPL(old);
}

}  // namespace

WatchdogRecorder::WatchdogRecorder() {
  gCalls = {};
  gFirmwareSetWatchdog = gBS->SetWatchdogTimer;
  SetWatchdogSlot(RecordingSetWatchdog);
}

WatchdogRecorder::~WatchdogRecorder() { SetWatchdogSlot(gFirmwareSetWatchdog); }

const WatchdogCalls &WatchdogRecorder::Calls() const { return gCalls; }
