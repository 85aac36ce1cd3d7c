#include "firmware/variable_write.h"

#include "firmware/firmware_refs.h"

EFI_STATUS WriteVariableOwnAttributes(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                      const VOID *data) {
  if (!gRT) return EFI_UNSUPPORTED;
  const EFI_STATUS written = gRT->SetVariable(name, guid, attributes, size, data);
  if (written != EFI_INVALID_PARAMETER) return written;
  // Left as 0 by a firmware that reports no attributes with a short read: then the refusal
  // is taken as the attribute mismatch it most likely is.
  UINT32 existing = 0;
  UINTN existingSize = 0;
  const EFI_STATUS probe = gRT->GetVariable(name, guid, &existing, &existingSize, nullptr);
  if (probe != EFI_BUFFER_TOO_SMALL && probe != EFI_SUCCESS) return written;
  if (existing == attributes) return written;
  // A delete that names no attributes is accepted whatever the variable has.
  const EFI_STATUS deleted = gRT->SetVariable(name, guid, 0, 0, nullptr);
  if (EFI_ERROR(deleted)) return deleted;
  return gRT->SetVariable(name, guid, attributes, size, data);
}
