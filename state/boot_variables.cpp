/*
 * Reads a loader variable in two steps, first its size and then its bytes, and hands the pool
 * memory to the caller.
 */
#include "state/boot_variables.h"

#include "firmware/firmware_refs.h"
#include "firmware/guards.h"

VOID *ReadBootVariable(const CHAR16 *name, bool addNul, UINTN *sizeOut) {
  if (sizeOut) *sizeOut = 0;
  if (!gRT) return nullptr;
  UINTN size = 0;
  if (gRT->GetVariable(name, &LOADER_VENDOR_VARIABLE_GUID, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  // The largest size is refused because adding the NUL's byte would wrap to 0.
  if (size == static_cast<UINTN>(-1) || (size == 0 && !addNul)) return nullptr;
  PoolPtr<UINT8> data = PoolPtr<UINT8>::Allocate(size + (addNul ? 1 : 0));
  if (!data) return nullptr;
  // The variable may have changed between the calls: only what fits the first answer is taken.
  UINTN read = size;
  // A variable that grew since the first call fails here; one that shrank is taken with its
  // smaller size.
  if (EFI_ERROR(gRT->GetVariable(name, &LOADER_VENDOR_VARIABLE_GUID, nullptr, &read, data.Get())) || read > size)
    return nullptr;
  if (!addNul && read == 0) return nullptr;
  if (addNul) data.Get()[read] = 0;
  if (sizeOut) *sizeOut = read;
  return data.Release();
}
