#include "firmware/exit_failure.h"

#include "arch/x86/cpu.h"
#include "firmware/firmware_refs.h"

namespace {

// The reset data of a cold reset: a NUL-terminated text the firmware may keep or show.
constexpr CHAR16 kReason[] = u"The kernel's hand-off failed after boot services were left";

}  // namespace

void FailAfterBootServices(EFI_STATUS status) {
  if (gRT && gRT->ResetSystem) gRT->ResetSystem(EfiResetCold, status, sizeof kReason, const_cast<CHAR16 *>(kReason));
  ArchHalt();
}
