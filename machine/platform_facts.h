// Facts about the machine gathered from the firmware and kept for the whole boot
// (inside platform/ only).
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kPlatformModelSize = 64;

struct PlatformFacts {
  UINT8 systemUuid[16];  // all zero until SMBIOS names one
  UINT64 installedMemory;
  CHAR8 model[kPlatformModelSize];
  bool modelKnown;        // the model is computed once
  UINT64 acpiGlobalArea;  // 0 when there is none
};

extern PlatformFacts gPlatformFacts;
