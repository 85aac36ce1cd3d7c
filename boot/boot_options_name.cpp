#include "boot/boot_options_steps.h"

namespace {

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(CHAR8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The firmware's boot manager puts the image's name first; a first word with '=' after
// it is an option (rd=disk0s2), and one starting with '-' a flag.
const CHAR8 *SkipImageName(const CHAR8 *loadOptions) {
  const CHAR8 *p = loadOptions;
  while (IsBlank(*p)) ++p;
  if (!IsLetter(*p) && *p != '/' && *p != '\\') return p;
  const CHAR8 *end = p;
  while (*end && *end != '=' && !IsBlank(*end)) ++end;
  if (*end == '=') return p;
  while (IsBlank(*end)) ++end;
  return end;
}
