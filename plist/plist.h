// XML property lists: an in-place, forgiving reader into PlistNode trees, the lookups the
// loader uses, and the XML form of one configuration value.
#pragma once
#include "efi/efi.h"

enum PlistKind : INT32 {
  PLIST_NONE = 0,
  PLIST_DICT = 1,
  PLIST_KEY = 2,
  PLIST_STRING = 3,
  PLIST_INTEGER = 4,
  PLIST_DATA = 5,
  PLIST_DATE = 6,
  PLIST_FALSE = 7,
  PLIST_TRUE = 8,
  PLIST_ARRAY = 9,
};

struct PlistNode {
  PlistKind kind;
  const CHAR8 *text;  // interned: a key's name or a string's value; null otherwise
  UINT32 integerLow;
  UINT32 integerHigh;
  UINT8 *data;  // decoded bytes of a data element, owned by the node
  UINT32 dataLength;
  PlistNode *child;  // first member of a dict or array; the value of a key
  PlistNode *next;   // next member of the enclosing collection; free-list link
};
static_assert(sizeof(PlistNode) == 32);
static_assert(__builtin_offsetof(PlistNode, data) == 16);
static_assert(__builtin_offsetof(PlistNode, next) == 28);

inline INT64 PlistNodeInteger(const PlistNode *node) {
  return static_cast<INT64>((static_cast<UINT64>(node->integerHigh) << 32) | node->integerLow);
}

// Collections nested deeper than this (counting keys, whose values nest inside them)
// make the parse fail.
constexpr UINTN kPlistMaxNesting = 128;

// The boot configuration's root dictionary; null until the configuration file is parsed.
extern PlistNode *ConfigDictionary;

// Parses the NUL-terminated text in buffer, writing NULs into it (the tree copies what it
// keeps). The first dict becomes the root: in *rootOut, or in ConfigDictionary (replacing
// and freeing the one before) when rootOut is null. EFI_INVALID_PARAMETER and a null root
// when there is no complete dict.
[[nodiscard]] EFI_STATUS PlistParse(CHAR8 *buffer, PlistNode **rootOut);
// Releases node, its subtree and the nodes that follow it. Null is allowed.
void PlistFree(PlistNode *node);

// The value of the first member key equal to key (case-sensitive), or null.
PlistNode *PlistDictLookup(const PlistNode *dict, const CHAR8 *key);
// A string value of key in dict (ConfigDictionary when dict is null), or null.
const CHAR8 *PlistGetString(const PlistNode *dict, const CHAR8 *key, UINTN *lengthOut);
// The integer value of key in ConfigDictionary (0 for a value of another kind).
[[nodiscard]] EFI_STATUS PlistGetInteger(const CHAR8 *key, INT64 *valueOut);
UINTN PlistArrayCount(const PlistNode *array);
PlistNode *PlistArrayElement(const PlistNode *array, UINTN index);

// New XML text (PoolFree) of the value of key in ConfigDictionary; null when the key is
// missing or has no value, or memory runs out.
CHAR8 *PlistValueToXml(const CHAR8 *key, UINTN *lengthOut);

// Usage of the node pool and the interned texts, for leak checks.
struct PlistPoolStats {
  UINTN nodeBlocks;
  UINTN nodesInUse;
  UINTN internedTexts;
};
PlistPoolStats PlistGetPoolStats();
