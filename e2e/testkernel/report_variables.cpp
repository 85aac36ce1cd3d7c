#include "e2e/testkernel/report_variables.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/image.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/report_variable_names.h"
#include "e2e/testkernel/runtime_call.h"
#include "e2e/testkernel/runtime_limits.h"
#include "e2e/testkernel/variables.h"

namespace {

constexpr char kProbeOption[] = "testkernel-probe";
constexpr char kDefaultProbe[] = "test-kernel-probe";
constexpr char kWrittenName[] = "test-kernel-written";
constexpr char kMissingName[] = "test-kernel-missing";
constexpr char kWrittenText[] = "written by the test kernel ";
constexpr uint32_t kWrittenAttributes =
    kEfiVariableNonVolatile | kEfiVariableBootServiceAccess | kEfiVariableRuntimeAccess;

uint64_t ReadTimeStampCounter() {
  uint32_t low = 0, high = 0;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return low | static_cast<uint64_t>(high) << 32;
}

// The probe's value must be readable, and a buffer one byte short must be refused with
// the size it needs.
void ReadProbe(const EfiRuntimeServices64 &rt, const VariableName &probe) {
  VariableRead read = {};
  VariableGet(rt, probe, kBootVendorGuid, read);
  ReportVariableRead("getvar", probe, read);
  if (read.status == kNotCalled) return;
  if (!Check(read.status == kEfiSuccess, "getvar: the scenario's probe variable could not be read")) return;
  if (read.size < 2) return;
  const uint64_t full = read.size;
  VariableRead small = {};
  small.size = full - 1;
  VariableGet(rt, probe, kBootVendorGuid, small);
  ReportVariableRead("getvar-small", probe, small);
  if (small.status == kNotCalled) return;
  Check(small.status == kEfiBufferTooSmall && small.size == full,
        "getvar-small: a short buffer did not give EFI_BUFFER_TOO_SMALL with the size needed");
}

void ReadIdlePml4(const EfiRuntimeServices64 &rt) {
  VariableName name;
  VariableNameSet(name, "IdlePML4");
  VariableRead read = {};
  VariableGet(rt, name, kBootVendorGuid, read);
  ReportVariableRead("getvar", name, read);
  if (read.status == kNotCalled) return;
  const uint64_t symbol = IdlePml4SymbolAddress();
  // The loader writes it after leaving boot services, when such a firmware refuses writes.
  if (RuntimeLimited(kLimitSetVariable)) {
    Check(read.status == kEfiNotFound, "getvar: \"IdlePML4\" exists on a firmware that refuses runtime writes");
    return;
  }
  Check(read.status == kEfiSuccess && read.size == 8 && Load64(read.data) == symbol,
        "getvar: \"IdlePML4\" does not hold the address of _IdlePML4");
}

// Written, read back with the same attributes and bytes; returns whether it was written.
bool RoundTrip(const EfiRuntimeServices64 &rt, const VariableName &name) {
  uint8_t data[sizeof kWrittenText - 1 + 8];
  memcpy(data, kWrittenText, sizeof kWrittenText - 1);
  const uint64_t stamp = ReadTimeStampCounter();  // so that an old value cannot pass
  memcpy(data + sizeof kWrittenText - 1, &stamp, 8);
  const uint64_t status = VariableSet(rt, name, kBootVendorGuid, kWrittenAttributes, data, sizeof data);
  LineBegin("setvar");
  PutField("name");
  PutQuoted(name.ascii, kVariableNameCapacity);
  PutField("status");
  PutHex0x(status);
  PutField("attributes");
  PutText("0x");
  PutHex(kWrittenAttributes, 1);
  PutField("size");
  PutDecimal(sizeof data);
  PutField("data");
  PutHexBytes(data, sizeof data);
  LineEnd();
  if (status == kNotCalled) return false;
  if (RuntimeLimited(kLimitSetVariable)) {
    Check(status == kEfiUnsupported, "setvar: a firmware without runtime writes did not answer EFI_UNSUPPORTED");
    return false;
  }
  if (!Check(status == kEfiSuccess, "setvar: the variable could not be written")) return false;

  VariableRead read = {};
  VariableGet(rt, name, kBootVendorGuid, read);
  ReportVariableRead("getvar", name, read);
  const bool same = read.status == kEfiSuccess && read.attributes == kWrittenAttributes && read.size == sizeof data &&
                    BytesEqual(read.data, data, sizeof data);
  LineBegin("roundtrip");
  PutField("name");
  PutQuoted(name.ascii, kVariableNameCapacity);
  PutText(same ? " same" : " differs");
  LineEnd();
  Check(same, "roundtrip: the variable read back is not the one written");
  return true;
}

// A failing call must come back as a 64-bit status: the error bit moved to bit 63.
void ReadMissing(const EfiRuntimeServices64 &rt) {
  VariableName name;
  VariableNameSet(name, kMissingName);
  VariableRead read = {};
  VariableGet(rt, name, kBootVendorGuid, read);
  ReportVariableRead("getvar-missing", name, read);
  if (read.status == kNotCalled) return;
  Check(read.status == kEfiNotFound, "getvar-missing: the status is not EFI_NOT_FOUND widened to 64 bits");
}

// Deleting takes a size of 0 and no data; afterwards the name is gone.
void Delete(const EfiRuntimeServices64 &rt, const VariableName &name) {
  const uint64_t status = VariableSet(rt, name, kBootVendorGuid, kWrittenAttributes, nullptr, 0);
  VariableRead read = {};
  if (status == kEfiSuccess) VariableGet(rt, name, kBootVendorGuid, read);
  LineBegin("delvar");
  PutField("name");
  PutQuoted(name.ascii, kVariableNameCapacity);
  PutField("status");
  PutHex0x(status);
  PutField("then");
  PutHex0x(read.status);
  LineEnd();
  if (status == kNotCalled || read.status == kNotCalled) return;
  Check(status == kEfiSuccess && read.status == kEfiNotFound, "delvar: the written variable could not be deleted");
}

}  // namespace

void ReportVariables(const EfiRuntimeServices64 &rt, const BootArgs &args) {
  char probeText[kVariableNameCapacity];
  if (!CommandLineValue(args.commandLine, kProbeOption, probeText, sizeof probeText))
    memcpy(probeText, kDefaultProbe, sizeof kDefaultProbe);
  VariableName probe, written;
  VariableNameSet(probe, probeText);
  VariableNameSet(written, kWrittenName);

  ReadProbe(rt, probe);
  ReadIdlePml4(rt);
  const bool wrote = RoundTrip(rt, written);
  ReadMissing(rt);
  ReportVariableNames(rt, probe, wrote ? &written : nullptr);
  if (wrote) Delete(rt, written);
}
