// The loader's own file name, and the path the firmware normally starts it from: the
// debugger names the loaded module and its symbols after it, boot-volume discovery hands the
// path on for an installed system, and the harness's shim starts it there.
#pragma once
#include "efi/efi_types.h"

inline constexpr CHAR16 kLoaderImageName[] = u"dida.zur";
inline constexpr CHAR16 kLoaderImagePath[] = u"\\System\\Library\\CoreServices\\dida.zur";

namespace loader_image_name_check {
constexpr bool PathEndsWithName() {
  constexpr UINTN name = sizeof kLoaderImageName / sizeof(CHAR16), path = sizeof kLoaderImagePath / sizeof(CHAR16);
  if (path <= name || kLoaderImagePath[path - name - 1] != u'\\') return false;
  for (UINTN i = 0; i < name; ++i)
    if (kLoaderImagePath[path - name + i] != kLoaderImageName[i]) return false;
  return true;
}
static_assert(PathEndsWithName(), "the path names the image");
}  // namespace loader_image_name_check
