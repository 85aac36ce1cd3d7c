// The 64-bit view of the firmware a 64-bit kernel gets: a system table, a runtime-services
// table whose functions are the thunk's entry points, and the configuration entries, all
// in the thunk's data area below its scratch page, addressed through the kernel's window.
#include "crypto/crc32.h"
#include "efi/efi_system_table64.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "loader/runtime_thunk.h"
#include "loader/runtime_thunk_state.h"
#include "loader/thunk_image.h"

namespace {

constexpr UINT32 kTableRevision = 0x0001000A;
constexpr UINT32 kTableHeaderSize = 120;
static_assert(sizeof(EFI_SYSTEM_TABLE64) == kTableHeaderSize && sizeof(EFI_RUNTIME_SERVICES64) == kTableHeaderSize);

EFI_TABLE_HEADER TableHeader(UINT64 signature) {
  return EFI_TABLE_HEADER{signature, kTableRevision, kTableHeaderSize, 0, 0};
}

UINT32 Read32(const UINT8 *p) {
  UINT32 v;
  MemCopy(&v, p, sizeof v);
  return v;
}

void Write64(UINT8 *p, UINT64 value) { MemCopy(p, &value, sizeof value); }

}  // namespace

EFI_STATUS BuildThunkTables(UINT64 *systemTableHolder, UINT64 highOffset) {
  if (!systemTableHolder || !*systemTableHolder) return EFI_INVALID_PARAMETER;
  if (!gRuntimeThunk.code || !gRuntimeThunk.data) return EFI_NOT_READY;
  const auto *system = static_cast<const EFI_SYSTEM_TABLE *>(PhysToPtr(*systemTableHolder));
  auto *code = static_cast<UINT8 *>(gRuntimeThunk.code);
  auto *data = static_cast<UINT8 *>(gRuntimeThunk.data);
  const UINT64 entries = system->NumberOfTableEntries;
  const UINT64 dataBytes = static_cast<UINT64>(gRuntimeThunk.dataPages) * EFI_PAGE_SIZE;
  const UINT64 tablesBytes = RuntimeThunkTablesBytes(entries);
  // The area was sized for the table at start; it must still hold the tables, the frame
  // and the firmware's stack.
  if (THUNK_SCRATCH_BYTES + tablesBytes + THUNK_FRAME_BELOW_TABLES + 16 + THUNK_STACK_RESERVE > dataBytes)
    return EFI_BUFFER_TOO_SMALL;

  UINT8 *scratch = data + (dataBytes - THUNK_SCRATCH_BYTES);
  UINT8 *tables = scratch - tablesBytes;
  auto *system64 = reinterpret_cast<EFI_SYSTEM_TABLE64 *>(tables);
  auto *runtime64 = reinterpret_cast<EFI_RUNTIME_SERVICES64 *>(tables + sizeof(EFI_SYSTEM_TABLE64));
  auto *configuration64 = reinterpret_cast<EFI_CONFIGURATION_TABLE64 *>(tables + 2 * kTableHeaderSize);
  auto kernelAddress = [highOffset](const void *p) { return highOffset + PtrToPhys(p); };
  MemFill(tables, 0, static_cast<UINTN>(tablesBytes));

  system64->Hdr = TableHeader(EFI_SYSTEM_TABLE_SIGNATURE);
  system64->FirmwareVendor = PtrToPhys(system->FirmwareVendor) + highOffset;
  system64->FirmwareRevision = system->FirmwareRevision;
  system64->RuntimeServices = kernelAddress(runtime64);
  system64->NumberOfTableEntries = entries;
  system64->ConfigurationTable = kernelAddress(configuration64);
  if (const EFI_CONFIGURATION_TABLE *source = system->ConfigurationTable) {
    for (UINT64 i = 0; i < entries; ++i) {
      configuration64[i].VendorGuid = source[i].VendorGuid;
      configuration64[i].VendorTable = PtrToPhys(source[i].VendorTable) + highOffset;
    }
  }

  // The entry points, read from the image's slots before the firmware's table covers them.
  runtime64->Hdr = TableHeader(EFI_RUNTIME_SERVICES_SIGNATURE);
  auto *functions = reinterpret_cast<UINT8 *>(runtime64) + sizeof(EFI_TABLE_HEADER);
  for (UINTN f = 0; f < kThunkFunctionCount; ++f) {
    const UINT64 entry = ThunkHasEntry(f) ? kernelAddress(code) + Read32(code + kThunkFirstFunctionSlot + 4 * f) : 0;
    Write64(functions + 8 * f, entry);
  }
  runtime64->Hdr.CRC32 = Crc32(0, runtime64, kTableHeaderSize);

  // The thunk calls the firmware through the copy. Without a firmware table every slot is
  // empty, which the thunk answers as unsupported.
  auto *header = reinterpret_cast<ThunkImageHeader *>(code);
  if (system->RuntimeServices)
    MemCopy(header->firmwareTable, system->RuntimeServices, sizeof header->firmwareTable);
  else
    MemFill(header->firmwareTable, 0, sizeof header->firmwareTable);
  MemFill(scratch, 0, THUNK_SCRATCH_BYTES);
  header->scratchVirtual = kernelAddress(scratch);
  header->systemTableVirtual = kernelAddress(system64);
  header->idlePml4Variable = gRuntimeThunk.idlePml4Variable;

  // Buffers for the kernel's arguments must leave the firmware's stack room in the area.
  UINT8 *frame = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(tables) - THUNK_FRAME_BELOW_TABLES) & ~UINTN{15});
  Write64(frame + THUNK_FRAME_BUFFER_FLOOR, kernelAddress(data) + THUNK_STACK_RESERVE);

  *systemTableHolder = PtrToPhys(system64);
  return EFI_SUCCESS;
}
