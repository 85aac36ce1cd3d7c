/*
 * Dumps the device tree and walks it once from the root, counting nodes and properties and picking
 * up the root's name and the boot-args of /chosen. All progress lives in one TreeWalk: Take is the
 * sole place that moves its position, and WalkNode recurses through the children in the order they
 * are stored. The first fault ends the walk and is kept as text. The counts reached are printed
 * even then, but the root name and command line are compared only after a walk without fault.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/hex_block.h"
#include "e2e/testkernel/memory.h"

namespace {

constexpr uint32_t kNameField = 32;
constexpr uint32_t kMaxDepth = 32;

// State shared by the whole recursion. The position at never exceeds length, and the name and
// boot-args pointers refer to the tree's own bytes, so they hold only while that memory does.
struct TreeWalk {
  const uint8_t *bytes;
  uint32_t length;
  uint32_t at;
  uint32_t nodes;
  uint32_t properties;
  const char *failure;  // the first thing found wrong, or null
  const char *rootName;
  uint32_t rootNameLength;
  const char *bootArgs;  // /chosen "boot-args"
  uint32_t bootArgsLength;
};

bool Take(TreeWalk &walk, uint32_t count, const uint8_t **out) {
  // Since at is never beyond length, the difference cannot wrap, whereas at + count could for a
  // large count.
  if (walk.length - walk.at < count) {
    if (!walk.failure) walk.failure = "runs past its length";
    return false;
  }
  *out = walk.bytes + walk.at;
  walk.at += count;
  return true;
}

// Matches a name within its fixed 32-byte field: the NUL has to match as well, so "name" does not
// match "names", and bytes after the NUL are ignored.
bool NameIs(const uint8_t *field, const char *name) {
  for (uint32_t i = 0; i < kNameField; ++i) {
    if (field[i] != static_cast<uint8_t>(name[i])) return false;
    if (!name[i]) return true;
  }
  return false;
}

// The value must end exactly at the text's NUL: "chosen" matches only a value of 7 bytes. An empty
// value, or one with bytes after the NUL, does not match.
bool ValueIs(const uint8_t *value, uint32_t length, const char *text) {
  for (uint32_t i = 0; i < length; ++i) {
    if (value[i] != static_cast<uint8_t>(text[i])) return false;
    if (!text[i]) return i + 1 == length;
  }
  return false;
}

// depth 0 is the root, 1 its children (where /chosen is).
bool WalkNode(TreeWalk &walk, uint32_t depth) {
  const uint8_t *counts = nullptr;
  // Each level of the tree is a level of recursion on the kernel's stack, so the depth is bounded
  // before anything is read.
  if (depth > kMaxDepth) {
    walk.failure = "nests too deeply";
    return false;
  }
  if (!Take(walk, 8, &counts)) return false;
  ++walk.nodes;
  // A node opens with two 32-bit counts; its properties follow directly, and then its children.
  const uint32_t propertyCount = Load32(counts), childCount = Load32(counts + 4);
  // The node's "name" may come after its "boot-args", so both are held here until all properties
  // have been read.
  bool chosen = false;
  const uint8_t *bootArgs = nullptr;
  uint32_t bootArgsLength = 0;
  for (uint32_t p = 0; p < propertyCount; ++p) {
    const uint8_t *header = nullptr, *value = nullptr;
    if (!Take(walk, kNameField + 4, &header)) return false;
    const uint32_t length = Load32(header + kNameField);
    // Values are padded to 4 bytes: a length of 5 takes 8. The first test is needed because
    // rounding up can wrap: 0xFFFFFFFE would become 0 and Take would accept it.
    if (length > walk.length || !Take(walk, (length + 3) & ~3u, &value)) {
      if (!walk.failure) walk.failure = "has a property running past its length";
      return false;
    }
    ++walk.properties;
    if (NameIs(header, "name")) {
      if (depth == 0) {
        walk.rootName = reinterpret_cast<const char *>(value);
        walk.rootNameLength = length;
      }
      if (depth == 1 && ValueIs(value, length, "chosen")) chosen = true;
    }
    if (NameIs(header, "boot-args")) {
      bootArgs = value;
      bootArgsLength = length;
    }
  }
  // The first /chosen with boot-args wins; a later one leaves the result as it is.
  if (chosen && bootArgs && !walk.bootArgs) {
    walk.bootArgs = reinterpret_cast<const char *>(bootArgs);
    walk.bootArgsLength = bootArgsLength;
  }
  for (uint32_t c = 0; c < childCount; ++c)
    if (!WalkNode(walk, depth + 1)) return false;
  return true;
}

}  // namespace

void ReportDeviceTree(const BootArgs &args) {
  if (!Check(args.deviceTreeAddress && args.deviceTreeLength, "dt: the record names no device tree")) return;
  if (!Check(Mapped(args.deviceTreeAddress, args.deviceTreeLength), "dt: the device tree lies outside mapped memory"))
    return;
  const uint8_t *bytes = At<const uint8_t>(args.deviceTreeAddress);
  ReportHexBlock("dt", bytes, args.deviceTreeLength);

  TreeWalk walk = {};
  walk.bytes = bytes;
  walk.length = args.deviceTreeLength;
  WalkNode(walk, 0);
  // A walk that succeeds must also use up the tree: bytes left over after the root's last child
  // are a fault.
  if (!walk.failure && walk.at != walk.length) walk.failure = "ends before its length";
  LineBegin("dt");
  PutField("nodes");
  PutDecimal(walk.nodes);
  PutField("properties");
  PutDecimal(walk.properties);
  PutField("used");
  PutDecimal(walk.at);
  PutField("chosenBootArgs");
  if (walk.bootArgs)
    PutQuoted(walk.bootArgs, walk.bootArgsLength);
  else
    PutText("none");
  LineEnd();

  if (walk.failure) {
    FailBegin("dt: the device tree ");
    PutText(walk.failure);
    PutField("at");
    PutDecimal(walk.at);
    LineEnd();
    return;
  }
  Check(walk.rootName && ValueIs(reinterpret_cast<const uint8_t *>(walk.rootName), walk.rootNameLength, "/"),
        "dt: the root is not named \"/\"");
  // The comparison includes the NUL, so a boot-args value without one differs even when its
  // visible text is the same.
  Check(
      walk.bootArgs && ValueIs(reinterpret_cast<const uint8_t *>(walk.bootArgs), walk.bootArgsLength, args.commandLine),
      "dt: /chosen boot-args is missing or differs from the record's command line");
}
