/*
 * Scans the words in place and copies out the first matching value.
 */
#include "e2e/testkernel/command_line.h"

bool CommandLineValue(const char *commandLine, const char *name, char *out, size_t size) {
  const char *p = commandLine;
  while (*p) {
    while (*p == ' ') ++p;
    const char *word = p;
    while (*p && *p != ' ') ++p;
    const char *n = name;
    const char *w = word;
    while (*n && w < p && *w == *n) ++w, ++n;
    // The name must end exactly at the '=': for name "ab", both "abc=1" and a bare "ab" are passed
    // over.
    if (*n || w >= p || *w != '=') continue;
    ++w;
    size_t length = 0;
    while (w + length < p && length + 1 < size) out[length] = w[length], ++length;
    out[length] = 0;
    return true;
  }
  return false;
}
