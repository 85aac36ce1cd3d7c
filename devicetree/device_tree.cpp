/*
 * Builds and searches the device tree as linked nodes, each with a list of properties and a list
 * of children. A node has no name field: its name is an ordinary property that adding a child
 * attaches and path lookup compares. New children go to the front of their parent's list, while
 * properties are appended and keep their order. Lookup starts from the shared root slot, so it
 * finds and creates nothing until the root has been added.
 */
#include "devicetree/device_tree.h"

#include "firmware/memory.h"
#include "firmware/text.h"
#include "devicetree/device_tree_storage.h"

namespace {

constexpr CHAR8 kNameProperty[] = "name";
constexpr CHAR8 kUnnamed[] = "(null)";

// Correct only while child still heads its parent's list, as it does right after being linked; a
// null parent means the child was the root.
void UnlinkFirstChild(DeviceTreeNode *parent, DeviceTreeNode *child) {
  if (parent) {
    parent->firstChild = child->nextSibling;
  } else {
    DeviceTreeRootSlot() = nullptr;
  }
}

}  // namespace

EFI_STATUS DeviceTreeInitialize() { return DeviceTreeAddChild(nullptr, "/") ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES; }

DeviceTreeNode *DeviceTreeRoot() { return DeviceTreeRootSlot(); }

DeviceTreeNode *DeviceTreeAddChild(DeviceTreeNode *parent, const CHAR8 *name) {
  DeviceTreeNode *node = DeviceTreeTakeNode();
  if (!node) return nullptr;
  if (parent) {
    node->nextSibling = parent->firstChild;
    parent->firstChild = node;
  } else {
    DeviceTreeRootSlot() = node;
  }
  // The terminator is part of the stored value: "efi" takes 4 bytes.
  const UINT32 length = static_cast<UINT32>(StrLength(name) + 1);
  if (EFI_ERROR(DeviceTreeAddProperty(node, kNameProperty, name, length, true))) {
    UnlinkFirstChild(parent, node);
    DeviceTreeReturnNode(node);
    return nullptr;
  }
  return node;
}

// Names are not checked for duplicates: a second property of the same name is appended, and lookup
// keeps returning the first.
EFI_STATUS DeviceTreeAddProperty(DeviceTreeNode *node, const CHAR8 *name, const void *value, UINT32 length, bool copy) {
  if (!node || !name) return EFI_INVALID_PARAMETER;
  void *copied = nullptr;
  // An empty value gets no pool copy even when one is asked for, so ownsValue stays 0.
  if (copy && length) {
    copied = PoolAlloc(length);
    if (!copied) return EFI_OUT_OF_RESOURCES;
    MemCopy(copied, value, length);
  }
  DeviceTreeProperty *property = DeviceTreeTakeProperty(length);
  if (!property) {
    PoolFree(copied);
    return EFI_OUT_OF_RESOURCES;
  }
  // Names come from firmware too (data-hub records): longer ones are cut to fit the field.
  StrCopyBounded(property->name, name, kDeviceTreeNameSize - 1);
  property->value = copied ? copied : value;
  property->ownsValue = copied ? 1 : 0;
  if (node->lastProperty) {
    node->lastProperty->next = property;
  } else {
    node->firstProperty = property;
  }
  node->lastProperty = property;
  return EFI_SUCCESS;
}

const void *DeviceTreeGetProperty(const DeviceTreeNode *node, const CHAR8 *name, UINT32 *lengthOut) {
  if (lengthOut) *lengthOut = 0;
  if (!node || !name) return nullptr;
  for (const DeviceTreeProperty *p = node->firstProperty; p; p = p->next) {
    if (StrCompare(p->name, name) != 0) continue;
    if (lengthOut) *lengthOut = p->length;
    return p->value;
  }
  return nullptr;
}

const CHAR8 *DeviceTreeGetName(const DeviceTreeNode *node) {
  const auto *name = static_cast<const CHAR8 *>(DeviceTreeGetProperty(node, kNameProperty, nullptr));
  return name ? name : kUnnamed;
}

// With "/efi/platform" the passes take "efi", then "platform", then nothing, which ends the walk.
// A null path, "" or "/" gives the root. If creation fails partway, nodes already added stay in
// the tree.
DeviceTreeNode *DeviceTreeFindNode(const CHAR8 *path, bool create) {
  DeviceTreeNode *current = DeviceTreeRootSlot();
  if (!current) return nullptr;
  const CHAR8 *cursor = path ? path : "";
  for (;;) {
    while (*cursor == '/') ++cursor;
    // One byte beyond the longest component keeps it terminated.
    CHAR8 component[kDeviceTreeNameSize + 1];
    MemFill(component, 0, sizeof component);
    UINTN n = 0;
    while (n < kDeviceTreeNameSize && cursor[n] && cursor[n] != '/') {
      component[n] = cursor[n];
      ++n;
    }
    cursor += n;
    if (n == 0) return current;

    DeviceTreeNode *match = nullptr;
    for (DeviceTreeNode *child = current->firstChild; child && !match; child = child->nextSibling)
      if (StrCompare(DeviceTreeGetName(child), component) == 0) match = child;
    if (!match && create) match = DeviceTreeAddChild(current, component);
    if (!match) return nullptr;
    current = match;
  }
}
