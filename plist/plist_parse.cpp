// The reader works in place: each tag's '>' and each closing tag's '<' become NULs, so
// tags and contents read as strings without copying the text. It knows a fixed set of
// tags and takes any other tag as the end of the enclosing collection.
#include "firmware/memory.h"
#include "arch/image_state.h"
#include "firmware/text.h"
#include "plist/plist_internal.h"

IMAGE_STATE constinit PlistNode *ConfigDictionary = nullptr;

namespace {

struct Tag {
  CHAR8 *text;     // between '<' and '>', NUL-terminated in place
  UINTN consumed;  // from the scan start to just past the '>'
};

// The next complete tag from p; false when the text ends first.
bool ScanTag(CHAR8 *p, Tag *tag) {
  CHAR8 *open = p;
  while (*open && *open != '<') ++open;
  if (!*open) return false;
  CHAR8 *close = open + 1;
  while (*close && *close != '>') ++close;
  if (!*close) return false;
  *close = 0;
  tag->text = open + 1;
  tag->consumed = static_cast<UINTN>(close + 1 - p);
  return true;
}

// Ends the content at the first "</name>" (nesting is not counted); consumedOut runs to
// just past that tag. False when there is none.
bool CloseContent(CHAR8 *content, const CHAR8 *name, UINTN *consumedOut) {
  CHAR8 *p = content;
  for (;;) {
    Tag tag;
    if (!ScanTag(p, &tag)) return false;
    p += tag.consumed;
    if (tag.text[0] == '/' && StrCompare(tag.text + 1, name) == 0) {
      tag.text[-1] = 0;
      *consumedOut = static_cast<UINTN>(p - content);
      return true;
    }
  }
}

struct Element {
  PlistNode *node;  // null for an element that yields nothing
  UINTN consumed;
};

bool ParseElement(CHAR8 *text, UINTN depth, Element *out);

bool ReadCollection(CHAR8 *content, PlistKind kind, UINTN depth, Element *out) {
  PlistNode *first = nullptr, *last = nullptr;
  UINTN used = 0;
  for (;;) {
    Element member;
    if (!ParseElement(content + used, depth + 1, &member)) {
      PlistFree(first);
      return false;
    }
    used += member.consumed;
    if (!member.node) break;
    (last ? last->next : first) = member.node;
    last = member.node;
  }
  PlistNode *node = PlistNodeNew(kind);
  if (!node) {
    PlistFree(first);
    return false;
  }
  node->child = first;
  *out = {node, used};
  return true;
}

bool ReadKey(CHAR8 *content, UINTN depth, Element *out) {
  UINTN used = 0;
  if (!CloseContent(content, "key", &used)) return false;
  Element value;
  if (!ParseElement(content + used, depth + 1, &value)) return false;
  const CHAR8 *name = PlistIntern(content);
  PlistNode *node = name ? PlistNodeNew(PLIST_KEY) : nullptr;
  if (!node) {
    PlistInternRelease(name);
    PlistFree(value.node);
    return false;
  }
  node->text = name;
  node->child = value.node;
  *out = {node, used + value.consumed};
  return true;
}

bool ReadString(CHAR8 *content, Element *out) {
  UINTN used = 0;
  if (!CloseContent(content, "string", &used)) return false;
  const CHAR8 *text = PlistIntern(content);
  PlistNode *node = text ? PlistNodeNew(PLIST_STRING) : nullptr;
  if (!node) {
    PlistInternRelease(text);
    return false;
  }
  node->text = text;
  *out = {node, used};
  return true;
}

bool ReadInteger(CHAR8 *content, Element *out) {
  UINTN used = 0;
  if (!CloseContent(content, "integer", &used)) return false;
  PlistNode *node = PlistNodeNew(PLIST_INTEGER);
  if (!node) return false;
  const auto value = static_cast<UINT64>(ParseDecimal64(content));
  node->integerLow = static_cast<UINT32>(value);
  node->integerHigh = static_cast<UINT32>(value >> 32);
  *out = {node, used};
  return true;
}

bool ReadData(CHAR8 *content, Element *out) {
  UINTN used = 0;
  if (!CloseContent(content, "data", &used)) return false;
  auto *bytes = static_cast<UINT8 *>(PoolAlloc(used + 1));
  PlistNode *node = bytes ? PlistNodeNew(PLIST_DATA) : nullptr;
  if (!node) {
    PoolFree(bytes);
    return false;
  }
  node->data = bytes;
  node->dataLength = PlistBase64Decode(content, used, bytes, used + 1);
  *out = {node, used};
  return true;
}

bool ReadDate(CHAR8 *content, Element *out) {
  UINTN used = 0;
  if (!CloseContent(content, "date", &used)) return false;
  PlistNode *node = PlistNodeNew(PLIST_DATE);
  if (!node) return false;
  *out = {node, used};
  return true;
}

// A node that takes nothing beyond its tag: a self-closing boolean or empty collection.
bool ReadAlone(PlistKind kind, Element *out) {
  PlistNode *node = PlistNodeNew(kind);
  if (!node) return false;
  *out = {node, 0};
  return true;
}

bool Is(const CHAR8 *tag, const CHAR8 *name) { return StrCompare(tag, name) == 0; }

// Hands the text after the tag to the tag's reader. The opening plist tag (with its
// attributes) and any tag not listed yield nothing.
bool ReadTagged(const CHAR8 *t, CHAR8 *rest, UINTN depth, Element *element) {
  if (StrCompareFolded(t, "plist ", 6) == 0) return true;
  if (Is(t, "dict")) return ReadCollection(rest, PLIST_DICT, depth, element);
  if (Is(t, "dict/")) return ReadAlone(PLIST_DICT, element);
  if (Is(t, "key")) return ReadKey(rest, depth, element);
  if (Is(t, "string")) return ReadString(rest, element);
  if (Is(t, "integer")) return ReadInteger(rest, element);
  if (Is(t, "data")) return ReadData(rest, element);
  if (Is(t, "date")) return ReadDate(rest, element);
  if (Is(t, "false/")) return ReadAlone(PLIST_FALSE, element);
  if (Is(t, "true/")) return ReadAlone(PLIST_TRUE, element);
  if (Is(t, "array")) return ReadCollection(rest, PLIST_ARRAY, depth, element);
  if (Is(t, "array/")) return ReadAlone(PLIST_ARRAY, element);
  return true;
}

// Untrusted text may nest without end (a key's value may itself be a key), so the depth
// of the recursion is bounded.
bool ParseElement(CHAR8 *text, UINTN depth, Element *out) {
  *out = {nullptr, 0};
  if (depth > kPlistMaxNesting) return false;
  Tag tag;
  if (!ScanTag(text, &tag)) return false;
  Element element = {nullptr, 0};
  if (!ReadTagged(tag.text, text + tag.consumed, depth, &element)) return false;
  *out = {element.node, tag.consumed + element.consumed};
  return true;
}

}  // namespace

EFI_STATUS PlistParse(CHAR8 *buffer, PlistNode **rootOut) {
  PlistNode **root = rootOut ? rootOut : &ConfigDictionary;
  if (!rootOut) PlistFree(ConfigDictionary);
  *root = nullptr;
  if (!buffer) return EFI_INVALID_PARAMETER;
  UINTN position = 0;
  for (;;) {
    Element element;
    if (!ParseElement(buffer + position, 0, &element)) return EFI_INVALID_PARAMETER;
    position += element.consumed;
    if (!element.node) continue;
    if (element.node->kind == PLIST_DICT) {
      *root = element.node;
      return EFI_SUCCESS;
    }
    PlistFree(element.node);
  }
}
