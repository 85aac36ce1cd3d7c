// The conformance probe: runs the shared table of firmware calls on the firmware it was
// started on and reports one line a case on the debug console. Started with the load
// options "own", it runs the cases that have a boot of their own; otherwise all the others,
// the last of which leave boot services. Either way it ends QEMU itself.
#include "e2e/qemu_debug_ports.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "tests/conformance/conformance_cases.h"

namespace {

void Emit(const CHAR8 *line) { DebugConsoleWrite(line); }

// The load options are UTF-16 text, ended by their size or a null character.
bool OptionsAre(const EFI_LOADED_IMAGE_PROTOCOL &image, const CHAR8 *word) {
  const auto *options = static_cast<const CHAR16 *>(image.LoadOptions);
  const UINTN length = options ? image.LoadOptionsSize / sizeof(CHAR16) : 0;
  UINTN i = 0;
  for (; word[i]; ++i)
    if (i >= length || options[i] != static_cast<CHAR16>(word[i])) return false;
  return i == length || options[i] == 0;
}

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
  void *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(imageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) {
    DebugConsoleWrite("CONF-ERROR the probe has no loaded-image protocol\n");
    return EFI_NOT_FOUND;
  }
  const auto &image = *static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
  const ConformanceContext context{imageHandle, systemTable, image.DeviceHandle};
  const ConformanceBoot boot = OptionsAre(image, "own") ? ConformanceBoot::kOwn : ConformanceBoot::kMain;
  DebugConsoleWrite("CONF-START\n");
  RunConformanceCases(context, boot, Emit);
  if (boot == ConformanceBoot::kMain) FirmwareRefsForgetBootServices();
  EndQemu();
}
