/*
 * Builds the NVRAM variable name of a numbered panic chunk from a fixed prefix and one hexadecimal
 * digit.
 */
#include "panic/panic_variables.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {
constexpr CHAR16 kChunkNamePrefix[] = u"DEVU,PanicInfo000";
constexpr UINTN kChunkNamePrefixLength = sizeof kChunkNamePrefix / sizeof(CHAR16) - 1;
static_assert(kChunkNamePrefixLength + 2 == kPanicChunkNameLength);
}  // namespace

VOID PanicChunkName(UINT32 number, CHAR16 name[kPanicChunkNameLength]) {
  MemCopy(name, kChunkNamePrefix, kChunkNamePrefixLength * sizeof(CHAR16));
  // Chunk 11 gets the digit B; the mask would turn 16 into 0, repeating the first name.
  const UINT32 digit = number & 0xF;
  name[kChunkNamePrefixLength] = static_cast<CHAR16>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
  name[kChunkNamePrefixLength + 1] = 0;
}
