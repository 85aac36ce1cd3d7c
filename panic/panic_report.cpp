// The report's chunks in NVRAM: their names, their sizes and their bytes.
#include "panic/panic_report.h"

#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "panic/panic_variables.h"

namespace {
constexpr CHAR16 kChunkNamePrefix[] = u"DEVU,PanicInfo000";
constexpr UINTN kChunkNamePrefixLength = sizeof kChunkNamePrefix / sizeof(CHAR16) - 1;
static_assert(kChunkNamePrefixLength + 2 == kPanicChunkNameLength);
}  // namespace

void PanicChunkName(UINT32 number, CHAR16 name[kPanicChunkNameLength]) {
  MemCopy(name, kChunkNamePrefix, kChunkNamePrefixLength * sizeof(CHAR16));
  const UINT32 digit = number & 0xF;
  name[kChunkNamePrefixLength] = static_cast<CHAR16>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
  name[kChunkNamePrefixLength + 1] = 0;
}

PanicReportScan ScanPanicReport() {
  PanicReportScan scan = {0, 0, false};
  CHAR16 name[kPanicChunkNameLength];
  for (UINT32 number = 0; number < kPanicChunkCount; ++number) {
    PanicChunkName(number, name);
    UINTN size = 0;
    const EFI_STATUS status = VariableSize(name, LOADER_VENDOR_VARIABLE_GUID, &size);
    // A chunk without data answers success: it adds nothing, and the report goes on.
    if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) {
      scan.whole = status == EFI_NOT_FOUND;
      return scan;
    }
    // Such a report cannot be read whole; it is not counted.
    if (size > kPanicChunkMaxSize) return scan;
    scan.totalSize += size;
    scan.lastChunk = number;
  }
  scan.whole = true;
  return scan;
}

bool ReadPanicReport(UINT32 lastChunk, UINT8 *buffer, UINTN size, UINTN *filledOut) {
  *filledOut = 0;
  if (lastChunk >= kPanicChunkCount) return false;
  UINTN filled = 0;
  CHAR16 name[kPanicChunkNameLength];
  for (UINT32 number = 0; number <= lastChunk && filled < size; ++number) {
    PanicChunkName(number, name);
    UINTN room = size - filled;
    const EFI_STATUS status = VariableRead(name, LOADER_VENDOR_VARIABLE_GUID, buffer + filled, &room);
    if (EFI_ERROR(status) || room > size - filled) return false;
    filled += room;
  }
  *filledOut = filled;
  return true;
}
