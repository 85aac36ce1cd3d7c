// The frame around the panic messages on the console.
#pragma once
#include "efi/efi_types.h"

inline constexpr CHAR8 kPanicAsteriskLine[] = "***************************************************************\n";
static_assert(sizeof kPanicAsteriskLine == 63 + 2);
