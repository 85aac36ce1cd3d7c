// The XML form of one configuration value, for the kernel's root-matching property.
// Data bytes and date contents are not carried; integers keep their low 32 bits.
#include "firmware/format.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/plist.h"

namespace {

constexpr UINTN kGrowth = 1024;

const CHAR8 *TagName(PlistKind kind) {
  switch (kind) {
    case PLIST_NONE:
      return "none";
    case PLIST_DICT:
      return "dict";
    case PLIST_KEY:
      return "key";
    case PLIST_STRING:
      return "string";
    case PLIST_INTEGER:
      return "integer";
    case PLIST_DATA:
      return "data";
    case PLIST_DATE:
      return "date";
    case PLIST_FALSE:
      return "false";
    case PLIST_TRUE:
      return "true";
    case PLIST_ARRAY:
      return "array";
  }
  return "unknown";
}

// A growable NUL-terminated text; once an allocation fails nothing more is written.
struct XmlText {
  CHAR8 *buffer;
  UINTN length;
  // Bytes allocated, the NUL included; once there is a buffer, length stays below it.
  UINTN capacity;
  bool failed;
};

bool Reserve(XmlText *t, UINTN extra) {
  if (t->failed) return false;
  // The strict comparison keeps a byte for the NUL: with length 1000 and capacity 1024, a piece of
  // 23 fits, while one of 24 grows the buffer to 2048.
  if (t->length + extra < t->capacity) return true;
  // Grown in steps of 1024 until the piece fits, however long the piece is.
  UINTN capacity = t->capacity;
  while (t->length + extra >= capacity) {
    // Checked before adding, since a wrapped capacity would be a small number and the loop would
    // go on from there.
    if (capacity > static_cast<UINTN>(-1) - kGrowth) {
      t->failed = true;
      return false;
    }
    capacity += kGrowth;
  }
  auto *grown = static_cast<CHAR8 *>(PoolAlloc(capacity));
  if (!grown) {
    t->failed = true;
    return false;
  }
  // The extra byte carries the NUL along. The first growth has no old text to copy, and the old
  // buffer is freed only after the copy.
  if (t->buffer) MemCopy(grown, t->buffer, t->length + 1);
  PoolFree(t->buffer);
  t->buffer = grown;
  t->capacity = capacity;
  return true;
}

void Append(XmlText *t, const CHAR8 *piece, UINTN n) {
  if (!Reserve(t, n)) return;
  MemCopy(t->buffer + t->length, piece, n);
  t->length += n;
  t->buffer[t->length] = 0;
}
void Append(XmlText *t, const CHAR8 *piece) { Append(t, piece, StrLength(piece)); }

void AppendFormatted(XmlText *t, const CHAR8 *format, const CHAR8 *name) {
  CHAR8 piece[32];
  FormatString(piece, sizeof piece, format, name);
  Append(t, piece);
}

// Copies the stretches between special characters in one piece each: "a<b" goes out as "a", "&lt;"
// and "b".
void AppendEscaped(XmlText *t, const CHAR8 *text) {
  const CHAR8 *run = text;
  for (const CHAR8 *p = text; *p; ++p) {
    const CHAR8 *entity = *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : *p == '&' ? "&amp;" : nullptr;
    if (!entity) continue;
    Append(t, run, static_cast<UINTN>(p - run));
    Append(t, entity);
    run = p + 1;
  }
  Append(t, run);
}

void WriteNodes(XmlText *t, const PlistNode *node);

// The form follows what the node holds, not just its kind: anything with text, an integer or a
// child gets an opening and a closing tag, and the rest closes itself. Integer 5 gives
// <integer>5</integer>, a true node gives <true/>.
void WriteNode(XmlText *t, const PlistNode *node) {
  const CHAR8 *name = TagName(node->kind);
  AppendFormatted(t, "<%a", name);
  bool opened = false;
  if (node->text) {
    Append(t, ">");
    AppendEscaped(t, node->text);
    opened = true;
  }
  if (node->kind == PLIST_INTEGER) {
    CHAR8 number[16];
    // The '>' that ends the opening tag travels with the number. The longest piece,
    // ">-2147483648", takes 13 bytes with its NUL.
    FormatString(number, sizeof number, ">%d", static_cast<INT32>(node->integerLow));
    Append(t, number);
    opened = true;
  }
  if (node->child) {
    if (!opened) Append(t, ">");
    // In XML the value follows its key as a sibling, though the tree has it as a child. So the key
    // is closed before the value is written, as in <key>a</key><string>b</string>, and gets no
    // closing tag afterwards.
    if (node->kind == PLIST_KEY) Append(t, "</key>");
    WriteNodes(t, node->child);
    if (node->kind != PLIST_KEY) AppendFormatted(t, "</%a>", name);
  } else if (opened) {
    AppendFormatted(t, "</%a>", name);
  } else {
    Append(t, "/>");
  }
}

void WriteNodes(XmlText *t, const PlistNode *node) {
  for (; node && !t->failed; node = node->next) WriteNode(t, node);
}

}  // namespace

// The caller owns the returned text and frees it with PoolFree. Null stands for a missing key as
// well as for memory running out; lengthOut is 0 then and otherwise leaves out the NUL.
CHAR8 *PlistValueToXml(const CHAR8 *key, UINTN *lengthOut) {
  if (lengthOut) *lengthOut = 0;
  const PlistNode *value = PlistDictLookup(ConfigDictionary, key);
  if (!value) return nullptr;
  XmlText t = {nullptr, 0, 0, false};
  // WriteNodes would follow siblings too, but the parser gives a key a single value node whose
  // next is null, so just that value is written.
  WriteNodes(&t, value);
  // A text cut short by a failed allocation would misdescribe the value.
  if (t.failed) {
    PoolFree(t.buffer);
    return nullptr;
  }
  if (lengthOut) *lengthOut = t.length;
  return t.buffer;
}
