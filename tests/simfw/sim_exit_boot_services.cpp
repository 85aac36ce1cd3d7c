// Leaving boot services as OVMF does: the system table loses its consoles and its
// boot-services pointer (its CRC recomputed) and the boot-services table is cleared. A
// call that still reaches a boot service or the console afterwards is a fault of the
// caller and fails the running test.
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/simfw/sim_state.h"
#include "tests/simfw/simfw.h"

namespace simfw::detail {
namespace {

std::function<void(const std::string &)> &Reporter() {
  static auto *reporter = new std::function<void(const std::string &)>();
  return *reporter;
}

// A cleared slot on OVMF is a null pointer; here it is a function that reports its name,
// so that a stale call fails the test instead of crashing it.
template <typename F>
struct Trap;
template <typename R, typename... A>
struct Trap<R(EFIAPI *)(A...)> {
  template <const char *Name>
  static R EFIAPI Call(A...) {
    ReportMisuse(std::string("boot service ") + Name + " called after ExitBootServices");
    if constexpr (std::is_same_v<R, EFI_STATUS>)
      return EFI_UNSUPPORTED;
    else if constexpr (!std::is_void_v<R>)
      return R{};
  }
};
template <typename R, typename... A>
struct Trap<R(EFIAPI *)(A..., ...)> {
  template <const char *Name>
  static R EFIAPI Call(A..., ...) {
    ReportMisuse(std::string("boot service ") + Name + " called after ExitBootServices");
    return EFI_UNSUPPORTED;
  }
};

#define SIMFW_TRAP(field)                                     \
  {                                                           \
    static constexpr char name[] = #field;                    \
    bs.field = Trap<decltype(bs.field)>::template Call<name>; \
  }

void ClearBootServicesTable(EFI_BOOT_SERVICES &bs) {
  bs = {};
  // One table of the services, several to a line.
  // clang-format off
  SIMFW_TRAP(RaiseTPL) SIMFW_TRAP(RestoreTPL) SIMFW_TRAP(AllocatePages) SIMFW_TRAP(FreePages)
  SIMFW_TRAP(GetMemoryMap) SIMFW_TRAP(AllocatePool) SIMFW_TRAP(FreePool) SIMFW_TRAP(CreateEvent)
  SIMFW_TRAP(SetTimer) SIMFW_TRAP(WaitForEvent) SIMFW_TRAP(SignalEvent) SIMFW_TRAP(CloseEvent)
  SIMFW_TRAP(CheckEvent) SIMFW_TRAP(InstallProtocolInterface) SIMFW_TRAP(ReinstallProtocolInterface)
  SIMFW_TRAP(UninstallProtocolInterface) SIMFW_TRAP(HandleProtocol) SIMFW_TRAP(RegisterProtocolNotify)
  SIMFW_TRAP(LocateHandle) SIMFW_TRAP(LocateDevicePath) SIMFW_TRAP(InstallConfigurationTable)
  SIMFW_TRAP(LoadImage) SIMFW_TRAP(StartImage) SIMFW_TRAP(Exit) SIMFW_TRAP(UnloadImage)
  SIMFW_TRAP(ExitBootServices) SIMFW_TRAP(GetNextMonotonicCount) SIMFW_TRAP(Stall)
  SIMFW_TRAP(SetWatchdogTimer) SIMFW_TRAP(ConnectController) SIMFW_TRAP(DisconnectController)
  SIMFW_TRAP(OpenProtocol) SIMFW_TRAP(CloseProtocol) SIMFW_TRAP(OpenProtocolInformation)
  SIMFW_TRAP(ProtocolsPerHandle) SIMFW_TRAP(LocateHandleBuffer) SIMFW_TRAP(LocateProtocol)
  SIMFW_TRAP(InstallMultipleProtocolInterfaces) SIMFW_TRAP(UninstallMultipleProtocolInterfaces)
  SIMFW_TRAP(CalculateCrc32) SIMFW_TRAP(CopyMem) SIMFW_TRAP(SetMem) SIMFW_TRAP(CreateEventEx)
  // clang-format on
}

#undef SIMFW_TRAP

}  // namespace

void ReportMisuse(const std::string &what) {
  const std::string message = "simfw: " + what;
  if (Reporter()) {
    Reporter()(message);
    return;
  }
  throw std::runtime_error(message);
}

void LeaveBootServices() {
  State &s = S();
  s.bootServicesExited = true;
  EFI_SYSTEM_TABLE &st = s.systemTable;
  st.ConsoleInHandle = nullptr;
  st.ConIn = nullptr;
  st.ConsoleOutHandle = nullptr;
  st.ConOut = nullptr;
  st.StandardErrorHandle = nullptr;
  st.StdErr = nullptr;
  st.BootServices = nullptr;
  st.Hdr.CRC32 = 0;
  st.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&st), st.Hdr.HeaderSize);
  ClearBootServicesTable(s.bootServices);
}

}  // namespace simfw::detail

namespace simfw {

void SetMisuseReporter(std::function<void(const std::string &)> reporter) { detail::Reporter() = std::move(reporter); }

}  // namespace simfw
