// The kernel's panic report as it lies in NVRAM, split into numbered chunks.
#pragma once
#include "efi/efi.h"

struct PanicReportScan {
  UINTN totalSize;   // of the chunks counted
  UINT32 lastChunk;  // the number of the last chunk counted
  bool whole;        // the scan ended at a missing chunk or after the last possible one
};
// Sizes of chunks 0, 1, ... up to the first that is missing, unreadable or too large.
PanicReportScan ScanPanicReport();

// Chunks 0 to lastChunk one after another into buffer, until it is full. False when a
// chunk cannot be read into the room left; *filledOut gets the bytes read.
bool ReadPanicReport(UINT32 lastChunk, UINT8 *buffer, UINTN size, UINTN *filledOut);
