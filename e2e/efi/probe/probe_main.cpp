// The conformance probe: runs the shared table of firmware calls on the firmware it was
// started on and reports one line a case on the debug console. The last cases leave boot
// services, so the probe ends QEMU itself instead of returning to the firmware.
#include "e2e/qemu_debug_ports.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "tests/conformance/conformance_cases.h"

namespace {

void Emit(const CHAR8 *line) { DebugConsoleWrite(line); }

[[noreturn]] void EndQemu() {
  for (;;) {
    const UINT8 code = 0;
    __asm__ volatile("outb %0, %1" : : "a"(code), "Nd"(kDebugExitPort));
    __asm__ volatile("hlt");
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  VOID *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(imageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) {
    DebugConsoleWrite("CONF-ERROR the probe has no loaded-image protocol\n");
    return EFI_NOT_FOUND;
  }
  const ConformanceContext context{imageHandle, systemTable,
                                   static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle};
  DebugConsoleWrite("CONF-START\n");
  RunConformanceCases(context, Emit);
  FirmwareRefsForgetBootServices();
  EndQemu();
}
