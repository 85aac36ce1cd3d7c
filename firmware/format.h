// The loader's formatter: a small printf-like grammar of its own (see format.cpp).
#pragma once
#include "efi/efi_types.h"

typedef __builtin_va_list FormatArgs;
#define FORMAT_ARGS_START(ap, last) __builtin_va_start(ap, last)
#define FORMAT_ARGS_END(ap) __builtin_va_end(ap)

// Returns the number of characters written plus one (the NUL). size must be at least 1.
UINTN FormatString(CHAR8 *buffer, UINTN size, const CHAR8 *format, ...);
UINTN FormatStringV(CHAR8 *buffer, UINTN size, const CHAR8 *format, FormatArgs args);
