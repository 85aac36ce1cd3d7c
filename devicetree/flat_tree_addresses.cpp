// The flattened tree names firmware tables by address ("table" under each configuration
// table entry and under the runtime services). Once the runtime regions have moved those
// addresses are given their new values, so every address the kernel reads points at what
// it names.
#include "firmware/text.h"
#include "devicetree/flat_tree_addresses.h"
#include "devicetree/flattened_tree.h"

namespace {

// Bounds the recursion in WalkNode; the root is depth 0, so 65 levels are accepted.
constexpr UINT32 kDeepestNode = 64;

enum class Place { kOther, kRoot, kEfi, kConfigurationTable, kConfigurationEntry, kRuntimeServices };

struct FlatWalk {
  UINT8 *bytes;
  UINT32 length;
  UINT32 at;
  FlatAddressConverter convert;
  void *context;

  // Checks before advancing, so at never passes length and a refused request leaves the cursor
  // where it was. The count is 64-bit so that an oversized request arrives whole and is not cut to
  // a small one.
  UINT8 *Take(UINT64 count) {
    if (at > length || length - at < count) return nullptr;
    UINT8 *p = bytes + at;
    at += static_cast<UINT32>(count);
    return p;
  }
};

struct FlatProperty {
  const FlatPropertyHeader *header;
  UINT8 *value;
};

bool ReadProperty(FlatWalk &w, FlatProperty *out) {
  auto *header = reinterpret_cast<const FlatPropertyHeader *>(w.Take(sizeof(FlatPropertyHeader)));
  if (!header) return false;
  // Rounding wraps for a length above 0xFFFFFFFC: 0xFFFFFFFD becomes 0, less than the length
  // itself. Such a value is asked for as ~0, which Take refuses, and so does not pass as empty.
  UINT8 *value = w.Take(FlatRoundUp(header->length) < header->length ? ~0ULL : FlatRoundUp(header->length));
  if (!value) return false;
  *out = {header, value};
  return true;
}

bool NameIs(const FlatPropertyHeader &header, const CHAR8 *name) {
  const UINTN n = StrLength(name);
  // The terminator is compared too, so "table" does not match a longer name that starts with it.
  return n < sizeof header.name && MemCompare(header.name, name, n + 1) == 0;
}

bool ValueIs(const FlatProperty &p, const CHAR8 *text) {
  const UINTN n = StrLength(text);
  // The length has to count the terminator: "efi" matches only a 4-byte value.
  return p.header->length == n + 1 && MemCompare(p.value, text, n + 1) == 0;
}

// Classifies a node from its parent's place and its "name" property. Children of the configuration
// table are entries whatever they are called, and everything below an entry or the runtime
// services is kOther.
Place PlaceOf(Place parent, const FlatProperty *name) {
  switch (parent) {
    case Place::kRoot:
      return name && ValueIs(*name, "efi") ? Place::kEfi : Place::kOther;
    case Place::kEfi:
      if (name && ValueIs(*name, "configuration-table")) return Place::kConfigurationTable;
      if (name && ValueIs(*name, "runtime-services")) return Place::kRuntimeServices;
      return Place::kOther;
    case Place::kConfigurationTable:
      return Place::kConfigurationEntry;
    default:
      return Place::kOther;
  }
}

void ConvertValue(FlatWalk &w, const FlatProperty &p) {
  if (p.header->length == sizeof(UINT64)) {
    UINT64 address;
    // Copied through a local because values are only 4-byte aligned within the tree: the root's
    // first value starts at 8 + 36 = 44, which is not a multiple of 8.
    MemCopy(&address, p.value, sizeof address);
    address = w.convert(w.context, address);
    MemCopy(p.value, &address, sizeof address);
  } else if (p.header->length == sizeof(UINT32)) {
    UINT32 narrow;
    MemCopy(&narrow, p.value, sizeof narrow);
    const UINT64 address = w.convert(w.context, narrow);
    if (address >> 32) return;  // a 4-byte cell cannot hold it: left as it was
    narrow = static_cast<UINT32>(address);
    MemCopy(p.value, &narrow, sizeof narrow);
  }
}

// False for a tree that ends early or nests too deep; what was converted stays converted.
bool WalkNode(FlatWalk &w, Place parent, UINT32 depth) {
  if (depth > kDeepestNode) return false;
  auto *header = reinterpret_cast<const FlatNodeHeader *>(w.Take(sizeof(FlatNodeHeader)));
  if (!header) return false;
  // Remembered for a second pass: "name" may come after "table", so the node's place is known only
  // once its properties have been read.
  const UINT32 properties = w.at;
  FlatProperty name = {};
  bool named = false;
  for (UINT32 i = 0; i < header->propertyCount; ++i) {
    FlatProperty p;
    if (!ReadProperty(w, &p)) return false;
    if (!named && NameIs(*p.header, "name")) {
      name = p;
      named = true;
    }
  }
  // The root is recognised by depth alone, so its name does not matter.
  const Place place = depth == 0 ? Place::kRoot : PlaceOf(parent, named ? &name : nullptr);
  if (place == Place::kConfigurationEntry || place == Place::kRuntimeServices) {
    const UINT32 end = w.at;
    w.at = properties;
    for (UINT32 i = 0; i < header->propertyCount; ++i) {
      FlatProperty p;
      ReadProperty(w, &p);  // read once already
      if (NameIs(*p.header, "table")) ConvertValue(w, p);
    }
    w.at = end;
  }
  for (UINT32 c = 0; c < header->childCount; ++c)
    if (!WalkNode(w, place, depth + 1)) return false;
  return true;
}

}  // namespace

void FlatTreeConvertFirmwareAddresses(void *tree, UINT32 length, FlatAddressConverter convert, void *context) {
  if (!tree || !convert) return;
  FlatWalk walk{static_cast<UINT8 *>(tree), length, 0, convert, context};
  WalkNode(walk, Place::kOther, 0);
}
