// Typed lookups in the wipe-key file's dictionaries: a missing key and a value of another
// kind are the same to every caller.
#pragma once
#include "plist/plist.h"

inline bool PlistNodeIs(const PlistNode *node, PlistKind kind) { return node && node->kind == kind; }

inline const PlistNode *WipeKeyField(const PlistNode *dict, const CHAR8 *key, PlistKind kind) {
  if (!PlistNodeIs(dict, PLIST_DICT)) return nullptr;
  const PlistNode *value = PlistDictLookup(dict, key);
  return PlistNodeIs(value, kind) ? value : nullptr;
}

inline const CHAR8 *WipeKeyString(const PlistNode *dict, const CHAR8 *key) {
  const PlistNode *value = WipeKeyField(dict, key, PLIST_STRING);
  return value ? value->text : nullptr;
}

// Compared as 64-bit values.
inline bool WipeKeyIntegerIs(const PlistNode *dict, const CHAR8 *key, INT64 expected) {
  const PlistNode *value = WipeKeyField(dict, key, PLIST_INTEGER);
  return value && PlistNodeInteger(value) == expected;
}
