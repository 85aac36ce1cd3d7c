// The in-memory device tree handed to the kernel: named nodes carrying named byte-string
// properties. There is one tree per boot, held in module state; it lives from
// DeviceTreeInitialize until DeviceTreeReset, after it has been flattened.
#pragma once
#include "efi/efi.h"

constexpr UINTN kDeviceTreeNameSize = 32;  // property names and path components: at most 31 characters

struct DeviceTreeProperty;

struct DeviceTreeNode {
  DeviceTreeProperty *firstProperty;
  DeviceTreeProperty *lastProperty;  // for appending
  DeviceTreeNode *firstChild;
  DeviceTreeNode *nextSibling;  // also the free-list link
};
static_assert(sizeof(DeviceTreeNode) == 16);

struct DeviceTreeProperty {
  CHAR8 name[kDeviceTreeNameSize];
  UINT32 length;  // as passed in, not rounded
  const void *value;
  UINT8 ownsValue;           // 1: a pool copy this property frees; 0: the caller's memory, valid until flattening
  DeviceTreeProperty *next;  // also the free-list link
};
static_assert(sizeof(DeviceTreeProperty) == 48);
static_assert(__builtin_offsetof(DeviceTreeProperty, length) == 32);
static_assert(__builtin_offsetof(DeviceTreeProperty, next) == 44);

[[nodiscard]] EFI_STATUS DeviceTreeInitialize();
// Walks an absolute path ("/efi/platform"; extra or missing '/' do not matter) from the
// root; with create, missing nodes on the way are added.
DeviceTreeNode *DeviceTreeFindNode(const CHAR8 *path, bool create);
// A new first child of parent (or the root, for a null parent) with a copied "name".
DeviceTreeNode *DeviceTreeAddChild(DeviceTreeNode *parent, const CHAR8 *name);
// Appends a property. With copy the value is duplicated into pool memory; otherwise the
// caller's bytes must stay valid and may still change until the tree is flattened.
[[nodiscard]] EFI_STATUS DeviceTreeAddProperty(DeviceTreeNode *node, const CHAR8 *name, const void *value,
                                               UINT32 length, bool copy);
const void *DeviceTreeGetProperty(const DeviceTreeNode *node, const CHAR8 *name, UINT32 *lengthOut);
const CHAR8 *DeviceTreeGetName(const DeviceTreeNode *node);
DeviceTreeNode *DeviceTreeRoot();

// lengthOut receives the flattened size. With a null bufferInOut nothing else happens;
// with *bufferInOut null a pool buffer is allocated; otherwise *bufferInOut must hold at
// least that many bytes. An empty tree has length 0 and stores null.
[[nodiscard]] EFI_STATUS DeviceTreeFlatten(void **bufferInOut, UINT32 *lengthOut);
// Gives every node and property block back and forgets the tree.
void DeviceTreeReset();
