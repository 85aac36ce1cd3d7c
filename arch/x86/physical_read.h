// Reads of physical memory outside what the firmware hands out, such as the top of the
// firmware flash. The host build gets them from the simulated firmware's flash model.
#pragma once
#include "efi/efi_types.h"

void ArchReadPhysical(UINT64 address, void *buffer, UINTN length);
