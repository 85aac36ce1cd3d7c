// The kernel's top-level page table is reached through its _IdlePML4 variable. The thunk
// needs that variable's address, and a resumed system finds it again in NVRAM.
#include "console/console.h"
#include "firmware/firmware_refs.h"
#include "firmware/variables.h"
#include "loader/macho.h"
#include "loader/runtime_thunk.h"
#include "loader/runtime_thunk_state.h"

namespace {

constexpr CHAR16 kIdlePml4Variable[] = u"IdlePML4";
constexpr UINT32 kIdlePml4Attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr int kRepeats = 5;

}  // namespace

// Written while boot services are still there: some firmware refuses variable writes
// after the exit, and the value is known as soon as the kernel is placed.
void PublishIdlePml4(const KernelImageInfo *kernel) {
  if (!kernel) return;
  const UINT64 value = FindSymbolValue(kernel, "_IdlePML4");
  // Nothing to do about a refusal: the value still reaches the thunk for this boot.
  (void)WriteVariableOwnAttributes(kIdlePml4Variable, &LOADER_VENDOR_VARIABLE_GUID, kIdlePml4Attributes, sizeof value,
                                   &value);
}

void RecordIdlePml4(const KernelImageInfo *kernel) {
  UINT64 value = 0;
  if (kernel) {
    for (int i = 0; i < kRepeats; ++i) ConsolePrint("KESTO:ArchSetupThunkCode0(0x%llx)!\n", kernel->idlePml4);
    value = FindSymbolValue(kernel, "_IdlePML4");
    for (int i = 0; i < kRepeats; ++i) ConsolePrint("KESTO: ArchSetupThunkCode0 - 0x%llx!\n", value);
    for (int i = 0; i < kRepeats; ++i) ConsolePrint("KESTO: ArchSetupThunkCode01 - 0x%llx!\n", kernel->idlePml4);
  } else {
    for (int i = 0; i < kRepeats; ++i) ConsolePrint("KESTO: EfiRuntimeServices->GetVariable(_IdlePML4)!\n");
    UINTN size = sizeof value;
    if (EFI_ERROR(VariableRead(kIdlePml4Variable, LOADER_VENDOR_VARIABLE_GUID, &value, &size))) value = 0;
  }
  gRuntimeThunk.idlePml4Variable = value;
}
