// Panic-loop detection: a ring of the times at which new reports were seen. Five reports
// within three minutes of each other mean the system cannot stay up, so it is shut down
// instead of booted again.
#include "arch/x86/cpu.h"
#include "state/boot_mode.h"
#include "crypto/crc32.h"
#include "console/console.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "display/graphics_configuration.h"
#include "display/pictures.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "panic/panic_log.h"
#include "panic/panic_messages.h"
#include "panic/panic_report.h"
#include "panic/panic_variables.h"

namespace {

constexpr UINT32 kLoopSpanSeconds = 180;
constexpr UINTN kLoopMessageMicroseconds = 30 * 1000 * 1000;

// The whole log is written each time, so one left with other attributes can be replaced.
[[nodiscard]] EFI_STATUS WriteLog(PanicInfoLog *log) {
  return WriteVariableOwnAttributes(kPanicLogVariable, &LOADER_VENDOR_VARIABLE_GUID, kPanicLogAttributes, sizeof *log,
                                    log);
}

void DeleteLog() { gRT->SetVariable(kPanicLogVariable, &LOADER_VENDOR_VARIABLE_GUID, 0, 0, nullptr); }

// Seconds back to the oldest stored time before now; 0 when none lies before now. A slot
// never written (or holding an invalid time) counts as the distant past.
UINT32 SpanOfStoredTimes(const PanicInfoLog &log, const EFI_TIME &now) {
  const UINT32 nowSeconds = EfiTimeToSeconds(&now);
  UINT32 span = 0;
  for (const EFI_TIME &stored : log.panicTimes) {
    const UINT32 storedSeconds = EfiTimeToSeconds(&stored);
    if (storedSeconds < nowSeconds && nowSeconds - storedSeconds > span) span = nowSeconds - storedSeconds;
  }
  return span;
}

[[noreturn]] void ShutDownForPanicLoop(UINT32 span) {
  // The next report after this shutdown starts a new count.
  DeleteLog();
  (void)PrepareDisplay(false, false);
  if (BootModeTest(BOOT_MODE_VERBOSE)) {
    (void)SetConsoleMode(true, false);
  } else if (EFI_ERROR(InitializeGraphics())) {
    (void)SetConsoleMode(true, false);  // no picture can be drawn: keep the message readable
  } else {
    (void)DrawLogo(false);
  }
  ConsolePrint(kPanicAsteriskLine);
  ConsolePrint("Panic loop detected (%d in %3d seconds).  System will shutdown.\n", kPanicLogSlots, span);
  ConsolePrint("Try booting into the Recovery HD volume by holding Command + R.\n");
  ConsolePrint(kPanicAsteriskLine);
  gBS->Stall(kLoopMessageMicroseconds);
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  // A firmware that cannot power off still must not boot into the next panic.
  for (;;) ArchPause();
}

// The report's CRC-32, or false when it cannot be read.
bool ReportCrc(UINT32 lastChunk, UINTN totalSize, UINT32 *crcOut) {
  PoolPtr<UINT8> report = PoolPtr<UINT8>::Allocate(totalSize);
  if (!report) return false;
  UINTN filled = 0;
  if (!ReadPanicReport(lastChunk, report.Get(), totalSize, &filled)) return false;
  // Only the bytes read: chunks that shrank since they were measured leave the rest unset.
  *crcOut = Crc32(0, report.Get(), filled);
  return true;
}

}  // namespace

UINT8 CheckPanicLoop(UINT32 lastChunk, UINTN totalSize) {
  if (!gRT || totalSize == 0 || totalSize > kPanicChunkCount * kPanicChunkMaxSize) return 0;
  UINT32 crc = 0;
  if (!ReportCrc(lastChunk, totalSize, &crc)) return 0;
  EFI_TIME now = {};
  if (EFI_ERROR(gRT->GetTime(&now, nullptr))) now = {};  // a zero time never makes a loop

  PanicInfoLog log = {};
  UINTN size = sizeof log;
  const EFI_STATUS status = VariableRead(kPanicLogVariable, LOADER_VENDOR_VARIABLE_GUID, &log, &size);
  if (status == EFI_NOT_FOUND) {
    PanicInfoLog fresh = {};
    fresh.signature = kPanicLogSignature;
    fresh.lastCrc = crc;
    fresh.panicTimes[0] = now;
    (void)WriteLog(&fresh);  // unwritten, the next panic starts the log again
    return 0;
  }
  if (EFI_ERROR(status) || size != sizeof log || log.signature != kPanicLogSignature) {
    DeleteLog();
    return 0;
  }

  const UINT32 span = SpanOfStoredTimes(log, now);
  const UINT32 previousCrc = log.lastCrc;
  log.lastCrc = crc;
  log.newestSlot = (log.newestSlot + 1) % kPanicLogSlots;
  log.panicTimes[log.newestSlot] = now;
  if (EFI_ERROR(WriteLog(&log))) return 0;
  if (previousCrc == crc) return 1;
  if (span != 0 && span < kLoopSpanSeconds) ShutDownForPanicLoop(span);
  return 0;
}
