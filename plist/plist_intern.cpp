// Interned texts: keys and strings of every parsed list share one counted copy.
#include "firmware/memory.h"
#include "arch/image_state.h"
#include "firmware/text.h"
#include "plist/plist_internal.h"

namespace {

struct InternEntry {
  UINT32 references;
  InternEntry *next;
  CHAR8 text[1];  // NUL-terminated, as long as the string
};
static_assert(__builtin_offsetof(InternEntry, text) == 8);

// The entries are chained through `next` in hash buckets, newest first, so that interning
// and releasing cost the same whatever the number of distinct texts. The first table is
// static; larger ones are pool blocks, taken when chains grow long and given back when the
// last text goes. A refused table only leaves chains longer.
constexpr UINTN kInitialBuckets = 1024;
IMAGE_STATE constinit InternEntry *gInitialBuckets[kInitialBuckets] = {};
IMAGE_STATE constinit InternEntry **gBuckets = gInitialBuckets;
IMAGE_STATE constinit UINTN gBucketCount = kInitialBuckets;
IMAGE_STATE constinit UINTN gInternedCount = 0;

// FNV-1a over the bytes up to the NUL; the length comes for free.
UINT32 HashText(const CHAR8 *text, UINTN *lengthOut) {
  UINT32 h = 2166136261u;
  UINTN n = 0;
  for (; text[n]; ++n) h = (h ^ static_cast<UINT8>(text[n])) * 16777619u;
  *lengthOut = n;
  return h;
}

UINT32 HashEntry(const InternEntry *e) {
  UINTN length;
  return HashText(e->text, &length);
}

void GrowBuckets() {
  if (gInternedCount <= gBucketCount) return;
  const UINTN count = gBucketCount * 4;
  auto **buckets = static_cast<InternEntry **>(PoolAlloc(count * sizeof(InternEntry *)));
  if (!buckets) return;
  for (UINTN i = 0; i < count; ++i) buckets[i] = nullptr;
  // Appending in the old order keeps equal texts (there are none) and chains newest first.
  for (UINTN i = 0; i < gBucketCount; ++i) {
    for (InternEntry *e = gBuckets[i]; e;) {
      InternEntry *following = e->next;
      InternEntry **tail = &buckets[HashEntry(e) & (count - 1)];
      while (*tail) tail = &(*tail)->next;
      e->next = nullptr;
      *tail = e;
      e = following;
    }
  }
  if (gBuckets != gInitialBuckets)
    PoolFree(gBuckets);
  else
    for (InternEntry *&bucket : gInitialBuckets) bucket = nullptr;  // it may serve again
  gBuckets = buckets;
  gBucketCount = count;
}

void ShrinkWhenEmpty() {
  if (gInternedCount || gBuckets == gInitialBuckets) return;
  PoolFree(gBuckets);
  gBuckets = gInitialBuckets;
  gBucketCount = kInitialBuckets;
}

}  // namespace

const CHAR8 *PlistIntern(const CHAR8 *text) {
  UINTN length;
  InternEntry **bucket = &gBuckets[HashText(text, &length) & (gBucketCount - 1)];
  for (InternEntry *e = *bucket; e; e = e->next) {
    if (StrCompare(e->text, text) == 0) {
      ++e->references;
      return e->text;
    }
  }
  auto *e = static_cast<InternEntry *>(PoolAlloc(__builtin_offsetof(InternEntry, text) + length + 1));
  if (!e) return nullptr;
  e->references = 1;
  MemCopy(e->text, text, length + 1);
  e->next = *bucket;
  *bucket = e;
  ++gInternedCount;
  GrowBuckets();
  return e->text;
}

void PlistInternRelease(const CHAR8 *text) {
  if (!text) return;
  // Every interned text is some entry's own copy, so the entry is found by address.
  UINTN length;
  InternEntry **link = &gBuckets[HashText(text, &length) & (gBucketCount - 1)];
  while (*link && (*link)->text != text) link = &(*link)->next;
  InternEntry *e = *link;
  if (!e || --e->references) return;
  *link = e->next;
  PoolFree(e);
  --gInternedCount;
  ShrinkWhenEmpty();
}

UINTN PlistInternedCount() { return gInternedCount; }
