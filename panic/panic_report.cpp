#include "panic/panic_report.h"

#include "firmware/firmware_refs.h"
#include "firmware/variables.h"
#include "panic/panic_variables.h"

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
