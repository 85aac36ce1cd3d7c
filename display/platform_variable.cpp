#include "display/platform_variable.h"

#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {
constexpr UINTN kLargestSetting = 8;
}

bool ReadPlatformVariable(const CHAR16 *name, VOID *value, UINTN size) {
  if (size > kLargestSetting) return false;
  // Read aside first: a shorter variable must not leave half a value behind.
  UINT8 read[kLargestSetting];
  UINTN readSize = size;
  if (EFI_ERROR(gRT->GetVariable(name, &LOADER_PLATFORM_VARIABLE_GUID, nullptr, &readSize, read))) return false;
  if (readSize != size) return false;
  MemCopy(value, read, size);
  return true;
}
