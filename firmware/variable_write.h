// Writing a variable whose attributes are the loader's to choose. Firmware refuses a write
// that names other attributes than the existing variable has, so a variable left behind
// with other attributes (by an older loader, a tool or the user) would block the write for
// good.
#pragma once
#include "efi/efi.h"

// Writes the variable with these attributes; when the write is refused because an existing
// one has other attributes, that one is deleted and the write made again. Only for
// variables whose whole value the caller rewrites: the old value is lost even when the
// second write fails.
[[nodiscard]] EFI_STATUS WriteVariableOwnAttributes(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                                    const VOID *data);
