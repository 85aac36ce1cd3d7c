// Finding the bundles: every folder named *.kext in the extensions folders, and the
// plug-ins one level down inside them.
#include "firmware/file.h"
#include "arch/image_state.h"
#include "loader/extensions.h"
#include "loader/extensions_paths.h"

namespace {

constexpr UINTN kEntryBufferSize = 1112;  // a file-information record with a name of about 500 characters
constexpr UINTN kNameBufferSize = 1023;
constexpr UINTN kPathBufferSize = 1025;
constexpr CHAR16 kBundleSuffix[] = u".kext";
constexpr UINTN kBundleSuffixLength = 5;

// Shared by the nested scan of a plug-in folder as well: nothing in them is used after the
// nested scan returns, and the plug-in path is only written by the outer scan.
alignas(8) IMAGE_STATE constinit UINT8 gEntry[kEntryBufferSize] = {};
IMAGE_STATE constinit CHAR8 gBundleName[kNameBufferSize] = {};
IMAGE_STATE constinit CHAR8 gProbePath[kPathBufferSize] = {};
IMAGE_STATE constinit CHAR8 gPlugInPath[kNameBufferSize] = {};

// Units of the entry's name, up to its NUL; 0 when no NUL lies within the bytes received.
UINTN NameUnits(const EFI_FILE_INFO *entry, UINTN received) {
  const UINTN nameOffset = __builtin_offsetof(EFI_FILE_INFO, FileName);
  if (received <= nameOffset) return 0;
  const UINTN capacity = (received - nameOffset) / sizeof(CHAR16);
  for (UINTN i = 0; i < capacity; ++i)
    if (entry->FileName[i] == 0) return i;
  return 0;
}

// Exactly ".kext" at the end, in lower case: the bundle folders the kernel knows.
bool IsBundleFolder(const EFI_FILE_INFO *entry, UINTN units) {
  if (!(entry->Attribute & EFI_FILE_DIRECTORY) || units < kBundleSuffixLength) return false;
  for (UINTN i = 0; i < kBundleSuffixLength; ++i)
    if (entry->FileName[units - kBundleSuffixLength + i] != kBundleSuffix[i]) return false;
  return true;
}

bool CanOpen(const CHAR8 *path) {
  FileHandle file = {};
  FileGuard guard(&file);
  return !EFI_ERROR(FileOpen(path, nullptr, &file, kFileOpenAny));
}

}  // namespace

EFI_STATUS ScanExtensionsFolder(const CHAR8 *folder, bool isPlugIns) {
  FileHandle directory = {};
  FileGuard guard(&directory);
  EFI_STATUS status = FileOpen(folder, nullptr, &directory, kFileOpenAny);
  if (EFI_ERROR(status)) return status;
  for (;;) {
    UINTN received = 0;
    status = FileRead(&directory, gEntry, sizeof gEntry, &received, true);
    if (EFI_ERROR(status) || received == 0) return status;
    const auto *entry = reinterpret_cast<const EFI_FILE_INFO *>(gEntry);
    const UINTN units = NameUnits(entry, received);
    if (!IsBundleFolder(entry, units)) continue;
    status = Utf16ToUtf8(entry->FileName, units, gBundleName, sizeof gBundleName);
    if (EFI_ERROR(status)) return status;

    const CHAR8 *contentsParts[] = {folder, "\\", gBundleName, "\\Contents"};
    const bool hasContents = ExtensionJoinPath(gProbePath, contentsParts) && CanOpen(gProbePath);
    const CHAR8 *plugInParts[] = {folder, "\\", gBundleName, "\\", ExtensionContentsPrefix(hasContents), "PlugIns"};
    const bool scanPlugIns = !isPlugIns && ExtensionJoinPath(gPlugInPath, plugInParts);
    // A bundle that cannot be read is left out; the others are still read.
    (void)ReadExtensionInfo(folder, gBundleName, hasContents);
    if (scanPlugIns) (void)ScanExtensionsFolder(gPlugInPath, true);
  }
}

EFI_STATUS LoadKernelExtensions() {
  // A folder that cannot be scanned holds no extension for this boot.
  (void)ScanExtensionsFolder("System\\Library\\Extensions", false);
  // Scanned only when it exists; its bundles are read like those of the first folder.
  (void)ScanExtensionsFolder("Library\\Extensions", false);
  ResolveExtensionLibraries();
  (void)PlaceExtensions();  // always succeeds: an extension it cannot place is left out
  return EFI_SUCCESS;
}
