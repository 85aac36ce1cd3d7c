// The one resume state of a boot.
#include "hibernate/resume_state.h"

#include "firmware/exit_failure.h"
#include "crypto/wipe.h"
#include "firmware/firmware_refs.h"
#include "hibernate/hibernate.h"

namespace {

constinit ResumeState gResume = {};

}  // namespace

ResumeState &HibernateState() { return gResume; }

VOID HibernateRestart(EFI_STATUS failure) {
  // Past the exit there is no boot to go on with, whatever the reset does.
  if (!gBS) FailAfterBootServices(failure);
  if (gRT && gRT->ResetSystem) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

VOID HibernateStateReset() {
  SecureWipe(gResume.imageKey, sizeof gResume.imageKey);
  gResume = {};
}
