// Keeps a random kernel slide within the memory the machine has free.
#pragma once
#include "efi/efi.h"

// Room that must stay free directly above the placed image: the boot arguments, device
// tree, memory map, extensions and other records follow the kernel at its top.
constexpr UINT64 kRoomAboveSlidKernel = 64ULL << 20;

// Decides, before any page of the image is taken, whether the slide in use may stay. Only a
// slide drawn at random is touched (one the user gave is kept, and so is its failure): when
// the image's segments, read from its load commands, would not all land in free
// conventional memory with kRoomAboveSlidKernel free above them, a new value is drawn among
// the slides that do fit, and the slide is turned off when none does. Without a readable
// memory map or with malformed commands nothing changes and placement reports as before.
void FitRandomSlide(const UINT8 *commands, UINT32 commandBytes, UINT32 commandCount);
