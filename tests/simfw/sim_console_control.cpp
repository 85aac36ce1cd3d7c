// The Framework console-control protocol: the console's text or graphics mode.
#include "efi/protocols/console_control.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Lets a test steer and observe the protocol that switches the console between text and graphics.
// A ConsoleControl joins the table that callers see to the model that the test holds; protocol
// must stay the first member, because AsControl casts the self pointer back to the whole object.
// GetMode and SetMode note each call first, then return the error the test has set, if there is
// one.
struct ConsoleControl {
  EFI_CONSOLE_CONTROL_PROTOCOL protocol;
  SimConsoleControl model;
};

ConsoleControl *AsControl(EFI_CONSOLE_CONTROL_PROTOCOL *self) { return reinterpret_cast<ConsoleControl *>(self); }

bool ConsoleCanDraw() {
  EFI_HANDLE console = detail::S().systemTable.ConsoleOutHandle;
  void *unused = nullptr;
  auto &bs = detail::S().bootServices;
  // Either drawing protocol on the console handle is enough; with no console handle the answer is
  // false.
  return console && (!EFI_ERROR(bs.HandleProtocol(console, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &unused)) ||
                     !EFI_ERROR(bs.HandleProtocol(console, &EFI_UGA_DRAW_PROTOCOL_GUID, &unused)));
}

EFI_STATUS EFIAPI GetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                          BOOLEAN *graphicsExists, BOOLEAN *stdInLocked) {
  SimConsoleControl &m = AsControl(self)->model;
  ++m.getModeCalls;
  if (EFI_ERROR(m.getModeStatus)) return m.getModeStatus;
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = static_cast<EFI_CONSOLE_CONTROL_SCREEN_MODE>(m.mode);
  if (graphicsExists) *graphicsExists = ConsoleCanDraw();
  if (stdInLocked) *stdInLocked = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  SimConsoleControl &m = AsControl(self)->model;
  m.setModeCalls.push_back(mode);
  if (EFI_ERROR(m.setModeStatus)) return m.setModeStatus;
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  m.mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LockStdIn(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

}  // namespace

SimConsoleControl &InstallConsoleControl(uint32_t mode) {
  auto control = std::make_unique<ConsoleControl>();
  control->protocol = {GetMode, SetMode, LockStdIn};
  control->model.mode = mode;
  // The object has to outlive this function, because both the installed protocol and the returned
  // reference point into it.
  ConsoleControl *kept = Keep(std::move(control));
  InstallProtocol(NewHandle(), EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &kept->protocol);
  return kept->model;
}

}  // namespace simfw
