// Slot pools behind the device tree (inside devicetree/ only): nodes and
// properties are cut from 4096-byte pool blocks, reused through free lists, and returned
// to the firmware only by a reset. The counters give the flattened size without a walk.
#pragma once
#include "devicetree/device_tree.h"

struct DeviceTreeCounters {
  UINT32 nodes;
  UINT32 properties;
  UINT32 roundedValueBytes;  // each property's length rounded up to a multiple of 4
};

// A zeroed slot, or null when no block can be had. Both count as in use at once.
DeviceTreeNode *DeviceTreeTakeNode();
DeviceTreeProperty *DeviceTreeTakeProperty(UINT32 length);
// Back onto the free list (the node must already be unlinked and hold no properties).
void DeviceTreeReturnNode(DeviceTreeNode *node);

const DeviceTreeCounters &DeviceTreeCountersNow();
DeviceTreeNode *&DeviceTreeRootSlot();
