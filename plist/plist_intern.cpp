// Interned texts: keys and strings of every parsed list share one counted copy.
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/plist_internal.h"

namespace {

struct InternEntry {
  UINT32 references;
  InternEntry *next;
  CHAR8 text[1];  // NUL-terminated, as long as the string
};
static_assert(__builtin_offsetof(InternEntry, text) == 8);

constinit InternEntry *gInterned = nullptr;  // newest first
constinit UINTN gInternedCount = 0;

InternEntry *FindEqual(const CHAR8 *text) {
  for (InternEntry *e = gInterned; e; e = e->next)
    if (StrCompare(e->text, text) == 0) return e;
  return nullptr;
}

}  // namespace

const CHAR8 *PlistIntern(const CHAR8 *text) {
  if (InternEntry *e = FindEqual(text)) {
    ++e->references;
    return e->text;
  }
  const UINTN length = StrLength(text);
  auto *e = static_cast<InternEntry *>(PoolAlloc(__builtin_offsetof(InternEntry, text) + length + 1));
  if (!e) return nullptr;
  e->references = 1;
  MemCopy(e->text, text, length + 1);
  e->next = gInterned;
  gInterned = e;
  ++gInternedCount;
  return e->text;
}

VOID PlistInternRelease(const CHAR8 *text) {
  if (!text) return;
  // Every interned text is some entry's own copy, so the entry is found by address.
  InternEntry *previous = nullptr;
  InternEntry *e = gInterned;
  while (e && e->text != text) {
    previous = e;
    e = e->next;
  }
  if (!e || --e->references) return;
  (previous ? previous->next : gInterned) = e->next;
  PoolFree(e);
  --gInternedCount;
}

UINTN PlistInternedCount() { return gInternedCount; }

VOID PlistInternReset() {
  gInterned = nullptr;
  gInternedCount = 0;
}
