#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/runtime_call.h"
#include "e2e/testkernel/runtime_limits.h"
#include "e2e/testkernel/variables.h"

namespace {

constexpr char kProbeOption[] = "testkernel-probe";
constexpr char kDefaultProbe[] = "test-kernel-probe";
constexpr char kWrittenName[] = "test-kernel-written";
constexpr char kMissingName[] = "test-kernel-missing";
constexpr char kVolatileName[] = "test-kernel-volatile";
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
  // Written by the loader before it leaves boot services, so also where runtime writes fail.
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

// "KERNEL: TAG name="..." status=... then=..." for a refused call and the read after it.
void ReportRefusal(const char *tag, const VariableName &name, uint64_t status, uint64_t then) {
  LineBegin(tag);
  PutField("name");
  PutQuoted(name.ascii, kVariableNameCapacity);
  PutField("status");
  PutHex0x(status);
  PutField("then");
  PutHex0x(then);
  LineEnd();
}

// The status a refused write gets: the rule's, or EFI_UNSUPPORTED from a firmware that
// takes no writes at all after the exit. Either way nothing may change.
uint64_t Refused(uint64_t ruleStatus) { return RuntimeLimited(kLimitSetVariable) ? kEfiUnsupported : ruleStatus; }

// What firmware refuses once boot services are gone: a volatile variable is read-only (no
// write, no delete), none can be created, and a delete naming other attributes than the
// variable's leaves it alone.
void CheckRuntimeRules(const EfiRuntimeServices64 &rt, const VariableName &probe, const VariableName *written) {
  constexpr uint32_t kVolatile = kEfiVariableBootServiceAccess | kEfiVariableRuntimeAccess;
  const uint8_t byte = 0x5A;
  VariableRead read = {};
  uint64_t status = kNotCalled;

  VariableRead before = {};
  VariableGet(rt, probe, kBootVendorGuid, before);
  if (before.status == kEfiSuccess && before.attributes == kVolatile) {
    status = VariableSet(rt, probe, kBootVendorGuid, kVolatile, &byte, 1);
    VariableGet(rt, probe, kBootVendorGuid, read);
    ReportRefusal("setvar-volatile", probe, status, read.status);
    if (status != kNotCalled)
      Check(status == Refused(kEfiWriteProtected) && read.status == kEfiSuccess && read.size == before.size &&
                BytesEqual(read.data, before.data, before.size),
            "setvar-volatile: a volatile variable was not read-only at runtime");

    status = VariableSet(rt, probe, kBootVendorGuid, kVolatile, nullptr, 0);
    read = {};
    VariableGet(rt, probe, kBootVendorGuid, read);
    ReportRefusal("delvar-volatile", probe, status, read.status);
    if (status != kNotCalled)
      Check(status == Refused(kEfiWriteProtected) && read.status == kEfiSuccess,
            "delvar-volatile: a volatile variable could be deleted at runtime");
  }

  VariableName fresh;
  VariableNameSet(fresh, kVolatileName);
  status = VariableSet(rt, fresh, kBootVendorGuid, kVolatile, &byte, 1);
  read = {};
  VariableGet(rt, fresh, kBootVendorGuid, read);
  ReportRefusal("setvar-new-volatile", fresh, status, read.status);
  if (status != kNotCalled)
    Check(status == Refused(kEfiInvalidParameter) && read.status == kEfiNotFound,
          "setvar-new-volatile: a volatile variable could be created at runtime");

  if (!written) return;
  status = VariableSet(rt, *written, kBootVendorGuid, kVolatile, nullptr, 0);
  read = {};
  VariableGet(rt, *written, kBootVendorGuid, read);
  ReportRefusal("delvar-other-attributes", *written, status, read.status);
  if (status != kNotCalled)
    Check(status == Refused(kEfiInvalidParameter) && read.status == kEfiSuccess,
          "delvar-other-attributes: a delete naming other attributes was not refused");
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
  CheckRuntimeRules(rt, probe, wrote ? &written : nullptr);
  if (wrote) Delete(rt, written);
}
