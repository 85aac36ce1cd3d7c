// /chosen/memory-map: the ranges of kernel memory the loader filled for the kernel. The
// kernel stages add to it while the hand-off owns the node, so it sits below both.
#pragma once
#include "devicetree/device_tree.h"
#include "efi/efi.h"

// The node AddMemoryMapEntry adds to; null before BootArgsCreate and after flattening.
void ChosenSetMemoryMapNode(DeviceTreeNode *node);
// A range the loader set aside for the kernel, under /chosen/memory-map: the low 32 bits
// of address and length. EFI_NOT_READY before BootArgsCreate and after the tree is flattened.
[[nodiscard]] EFI_STATUS AddMemoryMapEntry(const CHAR8 *name, UINT64 address, UINT64 length);

// Forgets the /chosen/memory-map node; the simulated firmware calls it when it starts afresh.
void BootArgsStateReset();
