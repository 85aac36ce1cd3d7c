// The kernel's 64-bit part, reached from entry.S in the kernel window: report what the
// loader handed over, call the runtime services, then power off through ResetSystem.
#include "e2e/testkernel/boot_args.h"
#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/exceptions.h"
#include "e2e/testkernel/reports.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/runtime_call.h"
#include "e2e/testkernel/runtime_limits.h"

namespace {

[[noreturn]] void EndFailed() {
  const uint32_t failures = FailureCount();
  FailBegin("summary");
  PutField("failures");
  PutDecimal(failures);
  LineEnd();
  ExitFailed();
}

// "testkernel-variables=skip" leaves the variable services alone, for scenarios that look
// only at what the loader handed over.
bool VariablesSkipped(const BootArgs &args) {
  char value[8];
  if (!CommandLineValue(args.commandLine, "testkernel-variables", value, sizeof value)) return false;
  const char skip[] = "skip";
  for (size_t i = 0; i < sizeof skip; ++i)
    if (value[i] != skip[i]) return false;
  return true;
}

[[noreturn]] void PowerOff(const EfiRuntimeServices64 &rt) {
  ReportLine("done");
  const uint64_t status = RuntimeCall("ResetSystem", rt.resetSystem, kEfiResetShutdown, kEfiSuccess, 0, 0);
  FailBegin("reset returned");
  PutField("status");
  PutHex0x(status);
  LineEnd();
  ExitFailed();
}

}  // namespace

extern "C" [[noreturn]] void KernelMain(uint32_t bootArgsPhysical) {
  ExceptionsInstall();
  ReportLine("start");
  if (!Check(bootArgsPhysical && Mapped(bootArgsPhysical, sizeof(BootArgs)), "no boot-arguments record in EAX"))
    EndFailed();
  const BootArgs &args = *At<const BootArgs>(bootArgsPhysical);
  RuntimeLimitsRead(args.commandLine);
  ReportImage(args);
  ReportSegmentCrc(args);
  ReportBootArgs(args);
  ReportDeviceTree(args);
  ReportMemoryMap(args);
  ReportDrivers(args);
  ReportKeyStore(args);
  ReportNetwork(args);
  ReportTpm(args);
  const EfiRuntimeServices64 *rt = ReportSystemTable(args);
  if (!rt) EndFailed();
  ReportSmbios(args);
  ReportTime(*rt);
  if (VariablesSkipped(args))
    ReportLine("variables skipped");
  else
    ReportVariables(*rt, args);
  if (FailureCount()) EndFailed();
  PowerOff(*rt);
}
