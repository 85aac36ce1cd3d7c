/*
 * Hands out zeroed node and property slots for the device tree and keeps the running totals. A
 * take pops the head of a free list and, when that list is empty, first refills it from a new
 * block; a returned node goes back on top of its list. Each block is also linked into its pool's
 * block list, which is how the reset finds the memory to free. After a reset, slot pointers taken
 * earlier must not be used.
 */
#include "devicetree/device_tree_storage.h"

#include "arch/image_state.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "devicetree/flattened_tree.h"

namespace {

constexpr UINTN kBlockSize = 4096;
constexpr UINTN kNodesPerBlock = kBlockSize / sizeof(DeviceTreeNode);
constexpr UINTN kPropertiesPerBlock = kBlockSize / sizeof(DeviceTreeProperty);
// The counts imply 16-byte nodes (4096 / 16 = 256) and 48-byte properties (85 * 48 = 4080, with 16
// bytes left over).
static_assert(kNodesPerBlock == 256 && kPropertiesPerBlock == 85);

// Slot 0 of every block links the blocks of its pool (through nextSibling / next).
IMAGE_STATE constinit DeviceTreeNode *gNodeBlocks = nullptr;
IMAGE_STATE constinit DeviceTreeNode *gFreeNodes = nullptr;
IMAGE_STATE constinit DeviceTreeProperty *gPropertyBlocks = nullptr;
IMAGE_STATE constinit DeviceTreeProperty *gFreeProperties = nullptr;
IMAGE_STATE constinit DeviceTreeNode *gRoot = nullptr;
IMAGE_STATE constinit DeviceTreeCounters gCounters = {0, 0, 0};

bool RefillNodes() {
  auto *slots = static_cast<DeviceTreeNode *>(PoolAlloc(kBlockSize));
  if (!slots) return false;
  MemFill(slots, 0, kBlockSize);
  slots[0].nextSibling = gNodeBlocks;
  gNodeBlocks = &slots[0];
  // Pushing from the last slot down leaves slot 1 at the head, so a new block is used in address
  // order. With slot 0 kept back as the link, it yields 255 nodes.
  for (UINTN i = kNodesPerBlock - 1; i >= 1; --i) {
    slots[i].nextSibling = gFreeNodes;
    gFreeNodes = &slots[i];
  }
  return true;
}

bool RefillProperties() {
  auto *slots = static_cast<DeviceTreeProperty *>(PoolAlloc(kBlockSize));
  if (!slots) return false;
  MemFill(slots, 0, kBlockSize);
  slots[0].next = gPropertyBlocks;
  gPropertyBlocks = &slots[0];
  for (UINTN i = kPropertiesPerBlock - 1; i >= 1; --i) {
    slots[i].next = gFreeProperties;
    gFreeProperties = &slots[i];
  }
  return true;
}

}  // namespace

DeviceTreeNode *DeviceTreeTakeNode() {
  if (!gFreeNodes && !RefillNodes()) return nullptr;
  DeviceTreeNode *node = gFreeNodes;
  gFreeNodes = node->nextSibling;
  // Cleared only after the link has been read, since nextSibling held it; a returned node also
  // still carries its old fields.
  MemFill(node, 0, sizeof *node);
  ++gCounters.nodes;
  return node;
}

DeviceTreeProperty *DeviceTreeTakeProperty(UINT32 length) {
  if (!gFreeProperties && !RefillProperties()) return nullptr;
  DeviceTreeProperty *property = gFreeProperties;
  gFreeProperties = property->next;
  MemFill(property, 0, sizeof *property);
  property->length = length;
  ++gCounters.properties;
  // Grows by the padded size: a 5-byte value adds 8.
  gCounters.roundedValueBytes += FlatRoundUp(length);
  return property;
}

void DeviceTreeReturnNode(DeviceTreeNode *node) {
  --gCounters.nodes;
  node->nextSibling = gFreeNodes;
  gFreeNodes = node;
}

const DeviceTreeCounters &DeviceTreeCountersNow() { return gCounters; }
DeviceTreeNode *&DeviceTreeRootSlot() { return gRoot; }

void DeviceTreeReset() {
  // Copied values are owned one by one; free them before their slots go.
  for (DeviceTreeProperty *block = gPropertyBlocks; block; block = block->next)
    for (UINTN i = 1; i < kPropertiesPerBlock; ++i)
      if (block[i].ownsValue) PoolFree(const_cast<void *>(block[i].value));
  while (gPropertyBlocks) {
    DeviceTreeProperty *next = gPropertyBlocks->next;
    PoolFree(gPropertyBlocks);
    gPropertyBlocks = next;
  }
  while (gNodeBlocks) {
    DeviceTreeNode *next = gNodeBlocks->nextSibling;
    PoolFree(gNodeBlocks);
    gNodeBlocks = next;
  }
  // Both lists point into the blocks just freed; left set, the next take would hand out released
  // memory.
  gFreeNodes = nullptr;
  gFreeProperties = nullptr;
  gRoot = nullptr;
  gCounters = DeviceTreeCounters{0, 0, 0};
}
