// Resuming a hibernated system: the NVRAM variables the kernel left, the image they name
// and the hand-over to the kernel's restore code. Once the variables are consumed there is
// no way back: a resume that fails restarts the machine.
#pragma once
#include "efi/efi.h"

// True when a hibernated system waits whose image key needs the volume key of the volume
// uuidOut names. May resume at once (never returning) or restart the machine.
bool CheckHibernation(UINT8 uuidOut[16]);
// Turns the volume key into the image key and resumes; never returns.
[[noreturn]] void ResumeWithVolumeKey(UINT8 *volumeKey, UINTN length);
// Returns only when the resume fails; key may be null when nothing is encrypted.
[[nodiscard]] EFI_STATUS ResumeHibernatedImage(const UINT8 *key, UINTN keyLength, bool afterLogin);

// Wipes the image key: once a resume has failed, or when the volume key it waits for is not
// found and the ordinary boot goes on.
void HibernateForgetImageKey();
