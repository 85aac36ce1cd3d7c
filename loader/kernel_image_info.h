// Where the kernel image was placed and where it starts. Zero means unset; the caller hands
// the record in zeroed and the Mach-O loader fills it.
#pragma once
#include "efi/efi_types.h"

struct KernelImageInfo {
  UINT64 textPhysical;   // the __TEXT segment, which begins with the Mach-O header
  UINT64 textVirtual;    // slide included
  UINT64 lowPhysical;    // lowVirtual AND 0x3FFFFFFF
  UINT64 highPhysical;   // highVirtual AND 0x3FFFFFFF
  UINT64 entryPhysical;  // where control is given to the kernel
  UINT64 lowVirtual;     // lowest start of any placed segment, slide included
  UINT64 highVirtual;    // highest page-rounded end of any placed segment
  UINT64 entryVirtual;   // the thread state's instruction pointer plus the slide
  UINT32 cpuType;        // from the Mach-O header, once loading succeeded
  UINT64 idlePml4;       // the kernel's _IdlePML4 (slide included), 0 when absent
};
static_assert(sizeof(KernelImageInfo) == 80);
static_assert(__builtin_offsetof(KernelImageInfo, entryPhysical) == 32);
static_assert(__builtin_offsetof(KernelImageInfo, entryVirtual) == 56);
static_assert(__builtin_offsetof(KernelImageInfo, cpuType) == 64);
static_assert(__builtin_offsetof(KernelImageInfo, idlePml4) == 72);
