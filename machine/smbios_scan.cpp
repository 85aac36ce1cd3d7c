#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "machine/platform.h"
#include "machine/platform_facts.h"
#include "machine/smbios.h"
#include "machine/smbios_tables.h"

namespace {

constexpr UINT16 kMemorySizeUnknown = 0xFFFF;
constexpr UINT16 kMemorySizeInKilobytes = 0x8000;

UINT64 MemoryDeviceBytes(UINT16 size) {
  if (size == kMemorySizeUnknown) return 0;
  if (size & kMemorySizeInKilobytes) return static_cast<UINT64>(size & 0x7FFF) * 1024;
  return static_cast<UINT64>(size) * 1048576;
}

bool AllZero(const UINT8 *bytes, UINTN n) {
  for (UINTN i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

void ScanTable(SmbiosWalker walker) {
  SmbiosStructure s;
  while (walker.Next(&s)) {
    if (s.type == kSmbiosTypeSystem) {
      if (s.length < kSmbiosSystemMinimum) return;
      const auto *system = reinterpret_cast<const SmbiosSystem *>(s.start);
      if (!AllZero(system->uuid, sizeof system->uuid))
        MemCopy(gPlatformFacts.systemUuid, system->uuid, sizeof system->uuid);
    } else if (s.type == kSmbiosTypeMemoryDevice) {
      if (s.length < kSmbiosMemoryDeviceMinimum) return;
      UINT16 size = 0;
      MemCopy(&size, s.start + __builtin_offsetof(SmbiosMemoryDevice, size), sizeof size);
      gPlatformFacts.installedMemory += MemoryDeviceBytes(size);
    }
  }
}

}  // namespace

EFI_STATUS ScanSmbios() {
  if (!gST || !gST->ConfigurationTable) return EFI_SUCCESS;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = gST->ConfigurationTable[i];
    if (!GuidEqual(entry.VendorGuid, EFI_SMBIOS_TABLE_GUID)) continue;
    SmbiosWalker walker;
    if (!SmbiosOpenTable(entry.VendorTable, &walker)) break;
    ScanTable(walker);
  }
  return EFI_SUCCESS;
}
