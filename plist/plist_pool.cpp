// Nodes come from blocks of 4096 so that a tree costs few firmware allocations; blocks
// are kept for the whole boot and their nodes reused.
#include "firmware/memory.h"
#include "arch/image_state.h"
#include "firmware/text.h"
#include "plist/plist_internal.h"

namespace {

constexpr UINTN kNodesPerBlock = 4096;

IMAGE_STATE constinit PlistNode *gFreeNodes = nullptr;
IMAGE_STATE constinit UINTN gNodeBlocks = 0;
IMAGE_STATE constinit UINTN gNodesInUse = 0;

bool AddNodeBlock() {
  auto *block = static_cast<PlistNode *>(PoolAlloc(kNodesPerBlock * sizeof(PlistNode)));
  if (!block) return false;
  MemFill(block, 0, kNodesPerBlock * sizeof(PlistNode));
  // Chained in address order, so the block's first node is handed out first.
  for (UINTN i = 0; i + 1 < kNodesPerBlock; ++i) block[i].next = &block[i + 1];
  block[kNodesPerBlock - 1].next = gFreeNodes;
  gFreeNodes = block;
  ++gNodeBlocks;
  return true;
}

}  // namespace

PlistNode *PlistNodeNew(PlistKind kind) {
  if (!gFreeNodes && !AddNodeBlock()) return nullptr;
  PlistNode *node = gFreeNodes;
  gFreeNodes = node->next;
  node->next = nullptr;
  node->kind = kind;
  ++gNodesInUse;
  return node;
}

void PlistNodeRelease(PlistNode *node) {
  MemFill(node, 0, sizeof *node);
  node->next = gFreeNodes;
  gFreeNodes = node;
  --gNodesInUse;
}

void PlistFree(PlistNode *node) {
  while (node) {
    PlistNode *next = node->next;
    PlistFree(node->child);
    PlistInternRelease(node->text);
    PoolFree(node->data);
    PlistNodeRelease(node);
    node = next;
  }
}

PlistPoolStats PlistGetPoolStats() { return {gNodeBlocks, gNodesInUse, PlistInternedCount()}; }
