// The notice after a panic restart. The report itself stays in NVRAM for the system to
// collect; only the log of when reports were seen is the loader's.
#include "panic/panic_log.h"

#include "state/boot_mode.h"
#include "console/console.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "display/graphics_configuration.h"
#include "display/pictures.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "firmware/variables.h"
#include "panic/panic_messages.h"
#include "panic/panic_report.h"
#include "panic/panic_variables.h"

namespace {

constexpr UINTN kVerboseNoticeMicroseconds = 5 * 1000 * 1000;

bool PanicReportPresent() {
  CHAR16 name[kPanicChunkNameLength];
  PanicChunkName(0, name);
  UINTN size = 0;
  return VariableSize(name, LOADER_VENDOR_VARIABLE_GUID, &size) == EFI_BUFFER_TOO_SMALL && size != 0;
}

bool NoticeEnabled() {
  UINT8 volume = 0;
  UINTN size = sizeof volume;
  if (EFI_ERROR(VariableRead(kPanicAudioVariable, LOADER_VENDOR_VARIABLE_GUID, &volume, &size))) return false;
  return size == sizeof volume && (volume & kPanicAudioNoticeBit);
}

void ShowPanicNotice() {
  ConsolePrint("\n");
  ConsolePrint(kPanicAsteriskLine);
  ConsolePrint("This system was automatically rebooted after panic\n");
  ConsolePrint(kPanicAsteriskLine);
  if (BootModeTest(BOOT_MODE_VERBOSE)) {
    (void)SetConsoleMode(true, false);
    gBS->Stall(kVerboseNoticeMicroseconds);
    return;
  }
  (void)PrepareDisplay(false, false);
  if (EFI_ERROR(InitializeGraphics()))
    (void)SetConsoleMode(true, false);  // no picture can be drawn: keep the message readable
  else
    (void)DrawPanicPicture();
  WaitForPanicAcknowledgement();
}

}  // namespace

bool CheckPanicLog() {
  if (!gRT || !gBS) return false;
  if (!PanicReportPresent() || !NoticeEnabled()) return false;
  const PanicReportScan scan = ScanPanicReport();
  if (scan.totalSize && scan.whole && CheckPanicLoop(scan.lastChunk, scan.totalSize)) return false;
  ShowPanicNotice();
  return true;
}
