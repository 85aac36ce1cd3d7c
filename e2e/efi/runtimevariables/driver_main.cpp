// A runtime driver standing in for the platform's variable services once boot services
// are gone. OVMF for IA32 reaches its store through SMM with a buffer it names by its
// boot-time physical address, which no longer holds the request after the loader has moved
// the runtime regions; a platform without SMM variables does not care. So the variables
// are taken over at ExitBootServices into a store inside this driver's own runtime memory,
// which moves and is converted like every other runtime region.
//
// Before ExitBootServices every call goes to the firmware's own services. Reports:
// "RTVARS: installed, store of N bytes" and "RTVARS: took N variables, M bytes used".
#include "e2e/qemu_debug_ports.h"
#include "e2e/efi/runtimevariables/variable_store.h"
#include "firmware/firmware_refs.h"
#include "firmware/format.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kStoreBytes = 256 * 1024;
constexpr UINTN kNameUnits = 1024;

constinit VariableStore gStore = {};
constinit bool gAtRuntime = false;
constinit decltype(EFI_RUNTIME_SERVICES::GetVariable) gFirmwareGetVariable = nullptr;
constinit decltype(EFI_RUNTIME_SERVICES::GetNextVariableName) gFirmwareGetNextVariableName = nullptr;
constinit decltype(EFI_RUNTIME_SERVICES::SetVariable) gFirmwareSetVariable = nullptr;
constinit CHAR16 gNameScratch[kNameUnits] = {};

void Report(const CHAR8 *format, UINTN a, UINTN b = 0) {
  CHAR8 line[120];
  StrCopy(line, "RTVARS: ");
  FormatString(line + 8, sizeof line - 9, format, a, b);
  StrAppend(line, "\n");
  DebugConsoleWrite(line);
}

EFI_STATUS EFIAPI GetVariableHook(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                  void *data) {
  if (!gAtRuntime) return gFirmwareGetVariable(name, guid, attributes, dataSize, data);
  return VariableStoreGet(gStore, name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI GetNextVariableNameHook(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (!gAtRuntime) return gFirmwareGetNextVariableName(nameSize, name, guid);
  return VariableStoreNextName(gStore, nameSize, name, guid);
}

EFI_STATUS EFIAPI SetVariableHook(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                  const void *data) {
  if (!gAtRuntime) return gFirmwareSetVariable(name, guid, attributes, dataSize, data);
  return VariableStoreSet(gStore, name, guid, attributes, dataSize, data);
}

// Every variable the firmware still shows at runtime, copied straight into the store.
void TakeVariables() {
  UINTN count = 0;
  gNameScratch[0] = 0;
  EFI_GUID guid = {};
  for (;;) {
    UINTN nameSize = sizeof gNameScratch;
    if (EFI_ERROR(gFirmwareGetNextVariableName(&nameSize, gNameScratch, &guid))) break;
    const UINTN nameBytes = (WideStrLength(gNameScratch) + 1) * sizeof(CHAR16);
    void *data = nullptr;
    UINTN room = 0;
    if (!VariableStoreReserve(gStore, nameBytes, &data, &room)) break;
    UINT32 attributes = 0;
    UINTN size = room;
    if (EFI_ERROR(gFirmwareGetVariable(gNameScratch, &guid, &attributes, &size, data))) continue;
    if (!(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) continue;
    VariableStoreCommit(gStore, gNameScratch, nameBytes, &guid, attributes, size);
    ++count;
  }
  Report("took %d variables, %d bytes used", count, gStore.used);
}

void EFIAPI OnExitBootServices(EFI_EVENT, void *) {
  TakeVariables();
  gAtRuntime = true;
}

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) {
  gRT->ConvertPointer(0, reinterpret_cast<void **>(&gStore.bytes));
}

EFI_STATUS Install() {
  void *buffer = nullptr;
  EFI_STATUS status = gBS->AllocatePool(EfiRuntimeServicesData, kStoreBytes, &buffer);
  if (EFI_ERROR(status)) return status;
  VariableStoreInit(gStore, buffer, kStoreBytes);

  EFI_EVENT exitEvent = nullptr, addressEvent = nullptr;
  status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr, &exitEvent);
  if (EFI_ERROR(status)) return status;
  status =
      gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &addressEvent);
  if (EFI_ERROR(status)) return status;

  gFirmwareGetVariable = gRT->GetVariable;
  gFirmwareGetNextVariableName = gRT->GetNextVariableName;
  gFirmwareSetVariable = gRT->SetVariable;
  gRT->GetVariable = GetVariableHook;
  gRT->GetNextVariableName = GetNextVariableNameHook;
  gRT->SetVariable = SetVariableHook;
  gRT->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &crc);
  gRT->Hdr.CRC32 = crc;
  Report("installed, store of %d bytes", kStoreBytes);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS || !gRT) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = Install();
  if (EFI_ERROR(status)) Report("error: not installed (status 0x%x)", status);
  return status;
}
