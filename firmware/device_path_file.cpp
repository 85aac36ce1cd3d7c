// The file part of device paths: reading it as text and naming a file beside it.
#include "firmware/device_path.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

bool IsFileNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP;
}

// A node's text may sit at any byte offset, so units are read and written bytewise.
const UINT8 *NodeText(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const UINT8 *>(node) + kNodeHeader;
}
// The node must be at least a header long, or the unsigned subtraction wraps; callers pass only
// nodes inside a walk. An odd last byte is dropped: length 11 gives (11 - 4) / 2 = 3 units.
UINTN NodeUnitCount(const EFI_DEVICE_PATH_PROTOCOL *node) { return (DevicePathNodeLength(node) - kNodeHeader) / 2; }
CHAR16 NodeUnit(const EFI_DEVICE_PATH_PROTOCOL *node, UINTN index) {
  const UINT8 *p = NodeText(node) + 2 * index;
  return static_cast<CHAR16>(p[0] | (p[1] << 8));
}
void PutUnit(UINT8 *p, CHAR16 unit) {
  p[0] = static_cast<UINT8>(unit & 0xFF);
  p[1] = static_cast<UINT8>(unit >> 8);
}

// The text need not hold a NUL: the node's own length bounds the scan.
UINTN UnitsBeforeNul(const EFI_DEVICE_PATH_PROTOCOL *node) {
  const UINTN count = NodeUnitCount(node);
  UINTN n = 0;
  while (n < count && NodeUnit(node, n)) ++n;
  return n;
}
// Drops trailing NULs only: the units a, 0, b, 0, 0 give 3, where UnitsBeforeNul gives 1.
UINTN UnitsUpToLastNonNul(const EFI_DEVICE_PATH_PROTOCOL *node) {
  UINTN n = NodeUnitCount(node);
  while (n > 0 && !NodeUnit(node, n - 1)) --n;
  return n;
}

bool IsSeparator(CHAR16 unit) { return unit == u'\\' || unit == u'/'; }

}  // namespace

// Measures the run from the first file-path node on, gathers its text in one wide buffer, then
// converts the wanted part.
CHAR8 *DevicePathToFileText(const EFI_DEVICE_PATH_PROTOCOL *path, bool wholePath) {
  if (!path) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *run = path;
  while (!DevicePathStopsAt(run) && !IsFileNode(run)) run = DevicePathNextNode(run);
  if (DevicePathStopsAt(run)) return nullptr;

  UINTN nodes = 0, capacity = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = run; !DevicePathStopsAt(n) && IsFileNode(n); n = DevicePathNextNode(n)) {
    ++nodes;
    capacity += NodeUnitCount(n);
  }
  // The capacity counts the NULs inside the nodes too, so neither copy below can outgrow it; the
  // extra unit takes the closing NUL.
  PoolPtr<CHAR16> wide = PoolPtr<CHAR16>::Allocate((capacity + 1) * sizeof(CHAR16));
  if (!wide) return nullptr;
  // The name starts after the last separator, or where the last node with text starts:
  // a run of the nodes "\System\Library\CoreServices" and "dida.zur" names "dida.zur".
  UINTN length = 0, nameStart = 0;
  if (nodes == 1) {
    // A lone node keeps inner NULs up to its last character.
    for (UINTN i = 0, n = UnitsUpToLastNonNul(run); i < n; ++i) wide.Get()[length++] = NodeUnit(run, i);
  } else {
    const EFI_DEVICE_PATH_PROTOCOL *n = run;
    for (UINTN k = 0; k < nodes; ++k, n = DevicePathNextNode(n)) {
      const UINTN count = UnitsBeforeNul(n);
      // Set before this node's units are added, so it marks where they begin: 28 in the example
      // above. A node without text leaves it alone, so an empty last node does not hide the name.
      if (count) nameStart = length;
      for (UINTN i = 0; i < count; ++i) wide.Get()[length++] = NodeUnit(n, i);
    }
  }
  wide.Get()[length] = 0;

  UINTN start = 0;
  if (!wholePath) {
    start = nameStart;
    for (UINTN i = nameStart; i < length; ++i)
      if (IsSeparator(wide.Get()[i])) start = i + 1;
  }
  CHAR8 *text = Utf16ToUtf8Alloc(wide.Get() + start, length - start);
  if (text) StrReplaceChar(text, '/', '\\');
  return text;
}

EFI_DEVICE_PATH_PROTOCOL *MakeSiblingFilePath(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR8 *name,
                                              bool keepFolder) {
  if (!path || !name) return nullptr;
  const UINTN size = DevicePathSize(path);
  const UINTN nameBytes = StrLength(name);
  // Keeps the size of the allocation below from wrapping.
  if (nameBytes > (static_cast<UINTN>(-1) - size - 2) / 2) return nullptr;
  // Enough for the longest result: the name starts no later than the old text ends, UTF-8 never
  // yields more UTF-16 units than it has bytes, and 2 bytes take a new NUL. size already counts
  // the end node.
  PoolPtr<UINT8> result = PoolPtr<UINT8>::Allocate(size + 2 * nameBytes + 2);
  if (!result) return nullptr;
  const UINTN body = size - kNodeHeader;
  MemCopy(result.Get(), path, body);

  // The body is exactly the nodes before the end, each at least a header long.
  EFI_DEVICE_PATH_PROTOCOL *fileNode = nullptr;
  for (UINTN offset = 0; offset < body;) {
    auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result.Get() + offset);
    if (IsFileNode(node)) fileNode = node;
    offset += DevicePathNodeLength(node);
  }
  if (!fileNode) return nullptr;

  const UINTN textEnd = UnitsUpToLastNonNul(fileNode);
  UINTN insertAt = textEnd;
  // In "\EFI\boot.efi" the last separator is unit 4, so "x.cfg" goes in at 5 and gives
  // "\EFI\x.cfg"; without keepFolder it would go in at 13, after the whole text.
  if (keepFolder) {
    insertAt = 0;
    for (UINTN i = 0; i < textEnd; ++i)
      if (IsSeparator(NodeUnit(fileNode, i))) insertAt = i + 1;
  }

  PoolPtr<CHAR16> wideName = PoolPtr<CHAR16>::Allocate((nameBytes + 1) * sizeof(CHAR16));
  if (!wideName || EFI_ERROR(Utf8ToUtf16(name, nameBytes, wideName.Get(), nameBytes + 1))) return nullptr;
  const UINTN nameUnits = WideStrLength(wideName.Get());
  const UINTN nodeLength = kNodeHeader + 2 * (insertAt + nameUnits + 1);
  // The node's length field has only two bytes.
  if (nodeLength > 0xFFFF) return nullptr;

  auto *text = reinterpret_cast<UINT8 *>(fileNode) + kNodeHeader;
  for (UINTN i = 0; i < nameUnits; ++i) PutUnit(text + 2 * (insertAt + i), wideName.Get()[i]);
  PutUnit(text + 2 * (insertAt + nameUnits), 0);
  DevicePathSetNode(fileNode, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, nodeLength);
  // The copy left out the old end node, so the path is unterminated until this one is written.
  DevicePathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(fileNode) + nodeLength));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result.Release());
}
