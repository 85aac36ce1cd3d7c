// Physical memory is reached only through these two helpers. Both builds run with
// identity mapping (the simulated firmware maps its pages at their physical address).
#pragma once
#include "efi/efi_types.h"

inline void *PhysToPtr(UINT64 physical) { return reinterpret_cast<void *>(static_cast<UINTN>(physical)); }
inline UINT64 PtrToPhys(const void *pointer) { return reinterpret_cast<UINTN>(pointer); }
