// The kernel slide: a random multiple of 2 MiB added to every kernel virtual address.
#pragma once
#include "efi/efi_types.h"

// On with value 0 picks a random value; off clears BOOT_MODE_SLIDE and the offset.
void SetKernelSlide(bool enable, UINT32 value);
UINT64 GetSlideOffset();
// Whether the slide in use was drawn at random (not given as a value by the user).
bool KernelSlideIsRandom();
// Replaces a random slide by another value, which stays marked as random.
void RedrawKernelSlide(UINT32 value);
// The offset for a slide value, with the larger step some processor models need above 127.
UINT64 SlideOffset(UINT32 value);
// A non-zero random byte from RDRAND or, failing that, the time-stamp counter.
UINT8 SlideRandomByte();
