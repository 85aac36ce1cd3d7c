// Paths of bundles and their files, joined from pieces into fixed buffers. A path that does
// not fit is refused, never cut, so a shortened name can never open some other file.
#pragma once
#include "firmware/text.h"

inline bool ExtensionJoinPath(CHAR8 *buffer, UINTN size, const CHAR8 *const *parts, UINTN count) {
  UINTN used = 0;
  for (UINTN i = 0; i < count; ++i) {
    const UINTN length = StrLength(parts[i]);
    if (length >= size - used) return false;
    MemCopy(buffer + used, parts[i], length);
    used += length;
  }
  buffer[used] = 0;
  return true;
}

template <UINTN Size, UINTN Count>
bool ExtensionJoinPath(CHAR8 (&buffer)[Size], const CHAR8 *const (&parts)[Count]) {
  return ExtensionJoinPath(buffer, Size, parts, Count);
}

// The part of a bundle's paths that its Contents folder adds.
inline const CHAR8 *ExtensionContentsPrefix(bool hasContents) { return hasContents ? "Contents\\" : ""; }
