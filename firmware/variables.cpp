#include "firmware/variables.h"

#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

EFI_STATUS VariableRead(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN *sizeInOut,
                        UINT32 *attributesOut) {
  if (attributesOut) *attributesOut = 0;
  if (!gRT) {
    *sizeInOut = 0;
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS status = gRT->GetVariable(name, &guid, attributesOut, sizeInOut, buffer);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) *sizeInOut = 0;
  return status;
}

VOID *VariableReadPool(const CHAR16 *name, const EFI_GUID &guid, bool addNul, UINTN *sizeOut) {
  if (sizeOut) *sizeOut = 0;
  UINTN size = 0;
  if (VariableRead(name, guid, nullptr, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  if (size == static_cast<UINTN>(-1) || (size == 0 && !addNul)) return nullptr;
  PoolPtr<UINT8> data = PoolPtr<UINT8>::Allocate(size + (addNul ? 1 : 0));
  if (!data) return nullptr;
  // The variable may have changed between the calls: only what fits the first answer is taken.
  UINTN read = size;
  if (EFI_ERROR(VariableRead(name, guid, data.Get(), &read)) || read > size) return nullptr;
  if (!addNul && read == 0) return nullptr;
  if (addNul) data.Get()[read] = 0;
  if (sizeOut) *sizeOut = read;
  return data.Release();
}

EFI_STATUS VariableReadExact(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size,
                             UINT32 *attributesOut) {
  UINTN read = size;
  const EFI_STATUS status = VariableRead(name, guid, buffer, &read, attributesOut);
  if (EFI_ERROR(status)) return status;
  // More than the room would be the firmware writing past the buffer; it is no match either.
  return read == size ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS VariableReadAtMost(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size, UINTN *readOut,
                              UINT32 *attributesOut) {
  if (readOut) *readOut = 0;
  UINTN read = size;
  const EFI_STATUS status = VariableRead(name, guid, buffer, &read, attributesOut);
  if (EFI_ERROR(status)) return status;
  if (read > size) return EFI_BAD_BUFFER_SIZE;
  if (readOut) *readOut = read;
  return status;
}

EFI_STATUS VariableTake(const CHAR16 *name, const EFI_GUID &guid, VOID *buffer, UINTN size, UINTN *readOut) {
  if (readOut) *readOut = 0;
  UINTN read = size;
  const EFI_STATUS status = VariableRead(name, guid, buffer, &read);
  if (EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) return status;
  // Deleting names no attributes, so it is accepted whatever the variable has.
  const EFI_STATUS deleted = gRT->SetVariable(name, &guid, 0, 0, nullptr);
  if (EFI_ERROR(status)) {
    MemFill(buffer, 0, size);
    return status;
  }
  if (readOut) *readOut = read;
  return EFI_ERROR(deleted) ? EFI_WARN_DELETE_FAILURE : EFI_SUCCESS;
}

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
