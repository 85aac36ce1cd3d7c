// Reading a bundle's Info.plist into a record on the list.
#include "firmware/file.h"
#include "firmware/guards.h"
#include "arch/image_state.h"
#include "loader/extensions.h"
#include "loader/extensions_paths.h"
#include "measure/measure.h"

namespace {

constexpr UINTN kInfoPathSize = 1025;

// Both are null while the list is empty. The tail pointer lets a record be appended without
// walking the list, which keeps the order found.
IMAGE_STATE constinit ExtensionRecord *gFirst = nullptr;
IMAGE_STATE constinit ExtensionRecord *gLast = nullptr;
// One buffer shared by all calls of ReadExtensionInfo: each call overwrites the path of the one
// before.
IMAGE_STATE constinit CHAR8 gInfoPath[kInfoPathSize] = {};

// "folder\name\" and, in a bundle with a Contents folder, "Contents\Binary\".
CHAR8 *NewExecutablePath(const CHAR8 *folder, const CHAR8 *name, bool hasContents) {
  const CHAR8 *parts[] = {folder, "\\", name, "\\", hasContents ? "Contents\\Binary\\" : ""};
  // Starts at 1 for the NUL: folder "A" and name "B.kext" without Contents give 1 + 1 + 1 + 6 + 1
  // + 0 = 10 bytes for the nine characters of "A\B.kext\".
  UINTN size = 1;
  for (const CHAR8 *part : parts) size += StrLength(part);
  auto *path = static_cast<CHAR8 *>(PoolAlloc(size));
  if (path) ExtensionJoinPath(path, size, parts, sizeof parts / sizeof parts[0]);
  return path;
}

// The whole file and a NUL. Files of 4 GiB or more and short reads are device errors.
[[nodiscard]] EFI_STATUS ReadInfoText(FileHandle *file, PoolPtr<CHAR8> &textOut, UINT32 *sizeOut) {
  UINT64 size = 0;
  EFI_STATUS status = FileGetSize(file, &size);
  if (EFI_ERROR(status)) return status;
  if (size >= 0x100000000ULL) return EFI_DEVICE_ERROR;
  // Where UINTN has 32 bits, a size of 0xFFFFFFFF passes the check above, but size + 1 would be
  // cut to 0 in the allocation.
  if (size + 1 > static_cast<UINTN>(-1)) return EFI_OUT_OF_RESOURCES;  // no room for the NUL
  textOut.Reset(static_cast<CHAR8 *>(PoolAlloc(static_cast<UINTN>(size) + 1)));
  if (!textOut) return EFI_OUT_OF_RESOURCES;
  UINTN received = 0;
  status = FileRead(file, textOut.Get(), static_cast<UINTN>(size), &received, false);
  if (EFI_ERROR(status)) return status;
  if (received != size) return EFI_DEVICE_ERROR;
  // The size handed back leaves this NUL out; the caller adds 1 wherever it counts it.
  textOut.Get()[size] = 0;
  *sizeOut = static_cast<UINT32>(size);
  return EFI_SUCCESS;
}

}  // namespace

ExtensionRecord *ExtensionList() { return gFirst; }

void ExtensionListAppend(ExtensionRecord *record) {
  record->next = nullptr;
  if (gLast)
    gLast->next = record;
  else
    gFirst = record;
  gLast = record;
}

EFI_STATUS CreateExtensionRecord(CHAR8 *text, ExtensionRecord **recordOut) {
  *recordOut = nullptr;
  PlistNode *root = nullptr;
  const EFI_STATUS status = PlistParse(text, &root);
  if (EFI_ERROR(status)) {
    // root starts as null and is released on failure too, so whatever the parser left there is not
    // lost.
    PlistFree(root);
    return status;
  }
  const PlistNode *required = PlistDictLookup(root, "OSBundleRequired");
  // A value that is not a string does not select the bundle. A string node with null text does,
  // and that test comes first to keep null away from StrCompare.
  const bool selected =
      required && required->kind == PLIST_STRING && (!required->text || StrCompare(required->text, "Safe Boot") != 0);
  // A bundle nobody can name as a library would only sit on the list.
  if (!selected && !PlistGetString(root, "CFBundleIdentifier", nullptr)) {
    PlistFree(root);
    return EFI_INVALID_PARAMETER;
  }
  auto *record = static_cast<ExtensionRecord *>(PoolAlloc(sizeof(ExtensionRecord)));
  if (!record) {
    PlistFree(root);
    return EFI_OUT_OF_RESOURCES;
  }
  // The text pointers stay null until the caller fills them in, and next until the record is
  // appended.
  MemFill(record, 0, sizeof *record);
  // From here the record owns the tree, and ExtensionRecordFree releases both.
  record->plist = root;
  record->state = selected ? kExtensionSelected : kExtensionNotSelected;
  *recordOut = record;
  return EFI_SUCCESS;
}

void ExtensionRecordFree(ExtensionRecord *record) {
  if (!record) return;
  PlistFree(record->plist);
  PoolFree(record->plistText);
  PoolFree(record->executablePath);
  PoolFree(record);
}

// Every step that can fail comes before the record is filled in, so an early return leaves the
// list untouched and the guards free the buffers.
EFI_STATUS ReadExtensionInfo(const CHAR8 *folder, const CHAR8 *name, bool hasContents) {
  PoolPtr<CHAR8> executablePath(NewExecutablePath(folder, name, hasContents));
  if (!executablePath) return EFI_OUT_OF_RESOURCES;
  const CHAR8 *infoParts[] = {folder, "\\", name, "\\", ExtensionContentsPrefix(hasContents), "Info.plist"};
  if (!ExtensionJoinPath(gInfoPath, infoParts)) return EFI_NOT_FOUND;
  FileHandle file = {};
  FileGuard guard(&file);
  EFI_STATUS status = FileOpen(gInfoPath, nullptr, &file, kFileOpenAny);
  if (EFI_ERROR(status)) return status;

  PoolPtr<CHAR8> parsed;
  UINT32 size = 0;
  status = ReadInfoText(&file, parsed, &size);
  if (EFI_ERROR(status)) return status;
  MeasureFile(gInfoPath, parsed.Get(), size);
  // The parser writes into its buffer; the kernel gets the text as it was read.
  PoolPtr<CHAR8> kept = PoolPtr<CHAR8>::Allocate(size + 1);
  if (!kept) return EFI_OUT_OF_RESOURCES;
  // Must come before CreateExtensionRecord, which lets the parser change the first buffer. The
  // extra byte is the NUL.
  MemCopy(kept.Get(), parsed.Get(), size + 1);

  ExtensionRecord *record = nullptr;
  status = CreateExtensionRecord(parsed.Get(), &record);
  if (EFI_ERROR(status)) return status;
  // Measured before Release gives the path up to the record.
  record->executablePathSize = static_cast<UINT32>(StrLength(executablePath.Get()) + 1);
  record->executablePath = executablePath.Release();
  record->plistTextSize = size + 1;
  record->plistText = kept.Release();
  // Appended last, so the list holds only records whose texts and sizes are set.
  ExtensionListAppend(record);
  return EFI_SUCCESS;
}
