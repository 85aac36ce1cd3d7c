/*
 * Keeps the services a scenario declares unsupported as bits in gLimits: RuntimeLimitsRead fills
 * the mask and RuntimeLimited tests it, so nothing counts as limited before the first read.
 */
#include "e2e/testkernel/runtime_limits.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"

namespace {

uint32_t gLimits = 0;

bool Same(const char *a, size_t length, const char *b) {
  size_t i = 0;
  for (; i < length && b[i]; ++i)
    if (a[i] != b[i]) return false;
  // Both must end together: neither "set" nor "setvarx" matches "setvar".
  return i == length && !b[i];
}

}  // namespace

void RuntimeLimitsRead(const char *commandLine) {
  gLimits = 0;
  char value[64];
  if (!CommandLineValue(commandLine, "testkernel-unsupported", value, sizeof value)) return;
  const struct {
    const char *name;
    RuntimeLimit limit;
  } names[] = {{"gettime", kLimitGetTime}, {"setvar", kLimitSetVariable}};
  // "gettime,setvar" gives 1 | 2 = 3. An empty word, as in "gettime,,setvar", matches no name and
  // fails the check.
  for (const char *word = value; *word;) {
    size_t length = 0;
    while (word[length] && word[length] != ',') ++length;
    bool known = false;
    for (const auto &n : names)
      if (Same(word, length, n.name)) {
        gLimits |= n.limit;
        known = true;
      }
    Check(known, "command line: testkernel-unsupported names a service it does not know");
    word += length;
    if (*word == ',') ++word;
  }
}

bool RuntimeLimited(RuntimeLimit limit) { return (gLimits & limit) != 0; }
