/*
 * Walks an SMBIOS structure table and finds numbered strings in its records. SmbiosOpenTable sets
 * the walker's bounds, then each Next yields one structure and moves the cursor past its string
 * set. SmbiosFindString searches the range Next delimited, and both return pointers into the table
 * itself.
 */
#include "firmware/physical.h"
#include "firmware/text.h"
#include "machine/smbios.h"
#include "machine/smbios_tables.h"

bool SmbiosWalker::Next(SmbiosStructure *out) {
  if (!cursor || cursor >= end || static_cast<UINTN>(end - cursor) < sizeof(SmbiosHeader)) return false;
  const UINT8 length = cursor[1];
  // A formatted area shorter than the header, or one running past the table, ends the walk.
  if (length < sizeof(SmbiosHeader) || length > static_cast<UINTN>(end - cursor)) return false;
  out->start = cursor;
  out->type = cursor[0];
  out->length = length;
  out->strings = cursor + length;
  UINT8 *p = out->strings;
  while (end - p >= 2 && !(p[0] == 0 && p[1] == 0)) ++p;
  // For string bytes 41 42 00 43 00 00 the scan stops at offset 4 and the next structure begins at
  // offset 6. Without a double NUL the set runs to the table's end, and the walk stops after this
  // structure.
  out->stringsEnd = end - p >= 2 ? p + 2 : end;
  cursor = out->stringsEnd;
  return true;
}

bool SmbiosOpenTable(const void *entryPoint, SmbiosWalker *walker) {
  walker->cursor = walker->end = nullptr;
  if (!entryPoint) return false;
  const auto *ep = static_cast<const SmbiosEntryPoint *>(entryPoint);
  if (MemCompare(ep->anchor, "_SM_", 4) != 0) return false;
  // A zero address still returns true, but the null cursor makes the first Next return false.
  if (ep->tableAddress) {
    walker->cursor = static_cast<UINT8 *>(PhysToPtr(ep->tableAddress));
    walker->end = walker->cursor + ep->tableLength;
  }
  return true;
}

UINT8 *SmbiosFindString(const SmbiosStructure &structure, UINT8 number, UINTN *lengthOut) {
  if (lengthOut) *lengthOut = 0;
  if (number == 0) return nullptr;
  UINT8 *s = structure.strings;
  UINT8 *const end = structure.stringsEnd;
  for (UINT8 i = 1;; ++i) {
    if (s >= end || *s == 0) return nullptr;  // the empty string closes the set
    UINT8 *nul = s;
    while (nul < end && *nul) ++nul;
    if (nul >= end) return nullptr;
    if (i == number) {
      if (lengthOut) *lengthOut = static_cast<UINTN>(nul - s);
      return s;
    }
    s = nul + 1;
  }
}
