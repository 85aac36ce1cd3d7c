// /chosen/memory-map: ranges of kernel memory the loader filled for the kernel (pictures,
// RAM disk, extensions), each a pair of 32-bit words.
#include "devicetree/chosen_memory_map.h"
#include "arch/image_state.h"

namespace {

// Points into the device tree, so it is forgotten whenever the tree goes.
IMAGE_STATE constinit DeviceTreeNode *gMemoryMapNode = nullptr;

struct MemoryMapEntry {
  UINT32 address;
  UINT32 length;
};
static_assert(sizeof(MemoryMapEntry) == 8);
static_assert(__builtin_offsetof(MemoryMapEntry, length) == 4);

}  // namespace

void ChosenSetMemoryMapNode(DeviceTreeNode *node) { gMemoryMapNode = node; }

EFI_STATUS AddMemoryMapEntry(const CHAR8 *name, UINT64 address, UINT64 length) {
  if (!gMemoryMapNode) return EFI_NOT_READY;
  const MemoryMapEntry entry = {static_cast<UINT32>(address), static_cast<UINT32>(length)};
  return DeviceTreeAddProperty(gMemoryMapNode, name, &entry, sizeof entry, true);
}
