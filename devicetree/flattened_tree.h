// The flattened device tree as the kernel reads it. All integers are 32-bit little-endian.
// A node is its two counts, then its properties, then its children (recursively); a
// property is its header, then its value, then zero bytes up to a multiple of 4.
#pragma once
#include "efi/efi_types.h"

struct FlatNodeHeader {
  UINT32 propertyCount;
  UINT32 childCount;
};
static_assert(sizeof(FlatNodeHeader) == 8);
static_assert(__builtin_offsetof(FlatNodeHeader, childCount) == 4);

struct FlatPropertyHeader {
  CHAR8 name[32];  // NUL-terminated, zero-filled
  UINT32 length;   // of the value, unrounded
};
static_assert(sizeof(FlatPropertyHeader) == 36);
static_assert(__builtin_offsetof(FlatPropertyHeader, length) == 32);

constexpr UINT32 FlatRoundUp(UINT32 length) { return (length + 3u) & ~3u; }
