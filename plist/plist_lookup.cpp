// Lookups in parsed trees; a missing key, a wrong kind or a null argument finds nothing.
#include "firmware/text.h"
#include "plist/plist.h"

// A value hangs as the child of its key node, so a match returns member->child, which is null when
// the key's value element yielded nothing. Of duplicate keys the first in the list wins.
PlistNode *PlistDictLookup(const PlistNode *dict, const CHAR8 *key) {
  if (!dict || dict->kind != PLIST_DICT || !key) return nullptr;
  for (const PlistNode *member = dict->child; member; member = member->next)
    if (member->kind == PLIST_KEY && member->text && StrCompare(member->text, key) == 0) return member->child;
  return nullptr;
}

// A null dict means ConfigDictionary here, unlike in PlistDictLookup. The result is the node's own
// text, not a copy, so it must not be freed or used after the tree is freed.
const CHAR8 *PlistGetString(const PlistNode *dict, const CHAR8 *key, UINTN *lengthOut) {
  if (lengthOut) *lengthOut = 0;
  const PlistNode *value = PlistDictLookup(dict ? dict : ConfigDictionary, key);
  if (!value || value->kind != PLIST_STRING || !value->text) return nullptr;
  if (lengthOut) *lengthOut = StrLength(value->text);
  return value->text;
}

EFI_STATUS PlistGetInteger(const CHAR8 *key, INT64 *valueOut) {
  const PlistNode *value = PlistDictLookup(ConfigDictionary, key);
  if (!value) return EFI_NOT_FOUND;
  // A value of another kind still succeeds, with 0 stored, so EFI_SUCCESS alone does not prove
  // that an integer was there.
  if (valueOut) *valueOut = value->kind == PLIST_INTEGER ? PlistNodeInteger(value) : 0;
  return EFI_SUCCESS;
}

UINTN PlistArrayCount(const PlistNode *array) {
  if (!array || array->kind != PLIST_ARRAY) return 0;
  UINTN count = 0;
  for (const PlistNode *member = array->child; member; member = member->next) ++count;
  return count;
}

PlistNode *PlistArrayElement(const PlistNode *array, UINTN index) {
  if (!array || array->kind != PLIST_ARRAY) return nullptr;
  PlistNode *member = array->child;
  // The walk ends early at null when index is past the end: index 2 in an array of two gives null.
  for (; member && index; --index) member = member->next;
  return member;
}
