// Kernel extensions for a bare kernel: the bundles under the extensions folders that are
// required for booting (and the libraries they name), each placed in kernel memory as one
// driver block with its Info.plist text, its path and its executable, and announced to the
// kernel as a "Driver-%llx" memory-map entry. The kernel links them itself.
#pragma once
#include "efi/efi.h"
#include "plist/plist.h"

// The state of a record: bundles that are not required are listed too, so that the
// libraries a required bundle names can be selected from them.
constexpr UINT32 kExtensionNotSelected = 0;
constexpr UINT32 kExtensionSelected = 1;  // its libraries not yet examined
constexpr UINT32 kExtensionExamined = 2;

struct ExtensionRecord {
  ExtensionRecord *next;
  UINT32 state;
  PlistNode *plist;           // the Info.plist's root dictionary
  CHAR8 *plistText;           // the Info.plist as read, NUL-terminated
  UINT32 plistTextSize;       // with the NUL
  CHAR8 *executablePath;      // folder prefix of the executable, ending in "\"
  UINT32 executablePathSize;  // with the NUL
};
static_assert(sizeof(ExtensionRecord) == 28);

// The driver block's header, as the kernel reads it: physical addresses and byte counts,
// 32-bit little-endian. The Info.plist text, the path and the executable follow in that order.
struct DriverBlockHeader {
  UINT32 plistAddress;
  UINT32 plistLength;
  UINT32 executableAddress;  // 0 without an executable
  UINT32 executableLength;
  UINT32 pathAddress;
  UINT32 pathLength;
};
static_assert(sizeof(DriverBlockHeader) == 24);
static_assert(__builtin_offsetof(DriverBlockHeader, plistLength) == 4);
static_assert(__builtin_offsetof(DriverBlockHeader, executableAddress) == 8);
static_assert(__builtin_offsetof(DriverBlockHeader, executableLength) == 12);
static_assert(__builtin_offsetof(DriverBlockHeader, pathAddress) == 16);
static_assert(__builtin_offsetof(DriverBlockHeader, pathLength) == 20);

// Scans "System\Library\Extensions", then "Library\Extensions" when it exists, selects and
// places. Always EFI_SUCCESS: a bundle that fails is only missing for the kernel.
[[nodiscard]] EFI_STATUS LoadKernelExtensions();
// Reads every *.kext folder of folder, and (unless isPlugIns) the bundles in its PlugIns
// folder. Returns the status of the last directory read.
[[nodiscard]] EFI_STATUS ScanExtensionsFolder(const CHAR8 *folder, bool isPlugIns);
// Reads folder\name's Info.plist and lists the bundle.
[[nodiscard]] EFI_STATUS ReadExtensionInfo(const CHAR8 *folder, const CHAR8 *name, bool hasContents);
// Parses text (written into by the parser) into a new record: kExtensionSelected when
// "OSBundleRequired" is a string other than "Safe Boot", else kExtensionNotSelected as
// long as a "CFBundleIdentifier" string lets another bundle name it; EFI_INVALID_PARAMETER
// for a bundle that can never be selected. The record's texts are left for the caller.
[[nodiscard]] EFI_STATUS CreateExtensionRecord(CHAR8 *text, ExtensionRecord **recordOut);
// Frees a record that is not on the list, with its tree and texts.
void ExtensionRecordFree(ExtensionRecord *record);
// Selects the bundles that selected ones name in "OSBundleLibraries", until none is left
// unexamined.
void ResolveExtensionLibraries();
// Places one driver block for every selected record. Always EFI_SUCCESS.
[[nodiscard]] EFI_STATUS PlaceExtensions();

// The records in the order found.
ExtensionRecord *ExtensionList();
void ExtensionListAppend(ExtensionRecord *record);
