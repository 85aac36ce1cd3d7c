// Placing the selected bundles: one driver block each in kernel memory above the kernel,
// announced as "Driver-<physical address>".
#include "firmware/file.h"
#include "firmware/format.h"
#include "arch/image_state.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "devicetree/device_tree.h"
#include "loader/extensions.h"
#include "loader/extensions_paths.h"
#include "devicetree/chosen_memory_map.h"
#include "loader/macho.h"
#include "measure/measure.h"

namespace {

constexpr UINTN kExecutablePathSize = 1023;
constexpr UINT64 kMaxBlockLength = 0xFFFFFFFFULL;  // the header holds 32-bit numbers

IMAGE_STATE constinit CHAR8 gExecutablePath[kExecutablePathSize] = {};

// Opens the bundle's executable at its x86-64 image. A bundle without "CFBundleExecutable"
// has none (size 0, the handle left closed); false when the named one cannot be used.
bool OpenExecutable(const ExtensionRecord *record, FileHandle *file, UINT32 *sizeOut) {
  *sizeOut = 0;
  const PlistNode *executable = PlistDictLookup(record->plist, "CFBundleExecutable");
  if (!executable) return true;
  if (executable->kind != PLIST_STRING || !executable->text) return false;
  const CHAR8 *parts[] = {record->executablePath, executable->text};
  if (!ExtensionJoinPath(gExecutablePath, parts)) return false;
  if (EFI_ERROR(FileOpen(gExecutablePath, nullptr, file, kFileOpenAny))) return false;
  MeasureOpenFile(file, gExecutablePath);
  UINT32 size = 0;
  if (EFI_ERROR(SelectMachOSlice(file, nullptr, &size)) || size == 0) return false;
  *sizeOut = size;
  return true;
}

// Reads exactly length bytes; a short read would hand the kernel a cut executable.
bool ReadExactly(FileHandle *file, void *buffer, UINT32 length) {
  UINTN received = 0;
  return !EFI_ERROR(FileRead(file, buffer, length, &received, false)) && received == length;
}

void PlaceExtension(const ExtensionRecord *record) {
  FileHandle file = {};
  FileGuard guard(&file);
  UINT32 imageSize = 0;
  if (!OpenExecutable(record, &file, &imageSize)) return;

  const UINT64 length =
      sizeof(DriverBlockHeader) + static_cast<UINT64>(record->plistTextSize) + record->executablePathSize + imageSize;
  if (length > kMaxBlockLength) return;
  UINT64 allocated = length;
  UINT64 virtualAddress = 0;  // the next free kernel address
  const UINT64 physical = KernelMemoryAlloc(&allocated, &virtualAddress);
  if (!physical) return;

  auto *block = static_cast<UINT8 *>(PhysToPtr(physical));
  const UINT32 address = static_cast<UINT32>(physical);
  const UINT32 pathOffset = sizeof(DriverBlockHeader) + record->plistTextSize;
  const UINT32 imageOffset = pathOffset + record->executablePathSize;
  DriverBlockHeader header = {};
  header.plistAddress = address + sizeof(DriverBlockHeader);
  header.plistLength = record->plistTextSize;
  header.executableAddress = imageSize ? address + imageOffset : 0;
  header.executableLength = imageSize;
  header.pathAddress = address + pathOffset;
  header.pathLength = record->executablePathSize;
  MemCopy(block, &header, sizeof header);
  if (imageSize && !ReadExactly(&file, block + imageOffset, imageSize)) {
    KernelMemoryFree(virtualAddress, physical);
    return;
  }
  MemCopy(block + sizeof(DriverBlockHeader), record->plistText, record->plistTextSize);
  auto *path = reinterpret_cast<CHAR8 *>(block + pathOffset);
  MemCopy(path, record->executablePath, record->executablePathSize);
  StrReplaceChar(path, '\\', '/');

  CHAR8 name[kDeviceTreeNameSize];
  FormatString(name, sizeof name, "Driver-%llx", physical);
  if (EFI_ERROR(AddMemoryMapEntry(name, physical, length))) KernelMemoryFree(virtualAddress, physical);
}

}  // namespace

EFI_STATUS PlaceExtensions() {
  for (const ExtensionRecord *r = ExtensionList(); r; r = r->next)
    if (r->state != kExtensionNotSelected) PlaceExtension(r);
  return EFI_SUCCESS;
}
