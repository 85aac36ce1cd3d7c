// The one resume state of a boot.
#include "hibernate/resume_state.h"

#include "firmware/exit_failure.h"
#include "crypto/wipe.h"
#include "firmware/firmware_refs.h"
#include "arch/image_state.h"
#include "hibernate/hibernate.h"

namespace {

IMAGE_STATE constinit ResumeState gResume = {};

}  // namespace

ResumeState &HibernateState() { return gResume; }

void HibernateRestart(EFI_STATUS failure) {
  // Past the exit there is no boot to go on with, whatever the reset does.
  if (!gBS) FailAfterBootServices(failure);
  if (gRT && gRT->ResetSystem) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
