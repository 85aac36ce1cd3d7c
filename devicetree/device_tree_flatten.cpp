/*
 * Serialises the linked tree into one contiguous block: each node's header, then its properties,
 * then its children's subtrees. The storage counters give the size before anything is walked, and
 * that same size bounds the writer. The tree itself is only read and stays in place afterwards.
 */
#include "firmware/memory.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "devicetree/device_tree_storage.h"
#include "devicetree/flattened_tree.h"

namespace {

// Writes depth first into [cursor, end). The end is known from the counters; a write
// that would pass it means the counters and the tree disagree, and stops the walk.
struct FlatWriter {
  UINT8 *cursor;
  UINT8 *end;
  bool overflow = false;

  UINT8 *Take(UINTN bytes) {
    // Compares against the room left instead of advancing cursor first, so a huge size cannot wrap
    // the pointer. Once set, overflow refuses even smaller pieces that would still fit.
    if (overflow || static_cast<UINTN>(end - cursor) < bytes) {
      overflow = true;
      return nullptr;
    }
    UINT8 *at = cursor;
    cursor += bytes;
    return at;
  }
};

void WriteProperty(FlatWriter &out, const DeviceTreeProperty &property) {
  auto *header = reinterpret_cast<FlatPropertyHeader *>(out.Take(sizeof(FlatPropertyHeader)));
  if (!header) return;
  StrCopyBounded(header->name, property.name, sizeof header->name - 1);
  header->length = property.length;
  // Space is taken for the rounded length but only the real bytes are copied; the padding keeps
  // the zeros from the initial fill.
  UINT8 *value = out.Take(FlatRoundUp(property.length));
  if (value && property.length) MemCopy(value, property.value, property.length);
}

// Recurses once per tree level. The counts are raised in place as items are written, so the header
// must start out zeroed.
void WriteNode(FlatWriter &out, const DeviceTreeNode &node) {
  auto *header = reinterpret_cast<FlatNodeHeader *>(out.Take(sizeof(FlatNodeHeader)));
  if (!header) return;
  for (const DeviceTreeProperty *p = node.firstProperty; p && !out.overflow; p = p->next) {
    WriteProperty(out, *p);
    ++header->propertyCount;
  }
  for (const DeviceTreeNode *child = node.firstChild; child && !out.overflow; child = child->nextSibling) {
    WriteNode(out, *child);
    ++header->childCount;
  }
}

}  // namespace

EFI_STATUS DeviceTreeFlatten(void **bufferInOut, UINT32 *lengthOut) {
  const DeviceTreeCounters &counters = DeviceTreeCountersNow();
  const UINT32 length = counters.nodes * static_cast<UINT32>(sizeof(FlatNodeHeader)) +
                        counters.properties * static_cast<UINT32>(sizeof(FlatPropertyHeader)) +
                        counters.roundedValueBytes;
  // Stored before any allocation, so a caller can ask for the size first and then pass a buffer of
  // its own.
  if (lengthOut) *lengthOut = length;
  if (!bufferInOut) return EFI_SUCCESS;
  const DeviceTreeNode *root = DeviceTreeRoot();
  if (length == 0 || !root) {
    *bufferInOut = nullptr;
    return EFI_SUCCESS;
  }
  if (!*bufferInOut) {
    *bufferInOut = PoolAlloc(length);
    if (!*bufferInOut) return EFI_OUT_OF_RESOURCES;
  }
  auto *bytes = static_cast<UINT8 *>(*bufferInOut);
  // Headers' counts, name tails and value padding all rely on this fill.
  MemFill(bytes, 0, length);
  FlatWriter out{bytes, bytes + length};
  WriteNode(out, *root);
  return EFI_SUCCESS;
}
