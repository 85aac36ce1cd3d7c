/*
 * Walks the firmware's variable names with GetNextVariableName and notes whether the probe
 * variable and a variable written earlier turn up. The first few names are printed, all are
 * counted, and a summary follows. The walk is bounded, so a list that never ends cannot hang the
 * kernel.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/runtime_call.h"

namespace {

constexpr uint32_t kNamesShown = 8;
constexpr uint32_t kNamesWalked = 512;

bool Is(const uint16_t *name, const EfiGuid &guid, const VariableName &wanted) {
  return BytesEqual(&guid, &kBootVendorGuid, sizeof guid) && Ucs2Equal(name, wanted.wide, kVariableNameCapacity);
}

}  // namespace

void ReportVariableNames(const EfiRuntimeServices64 &rt, const VariableName &probe, const VariableName *written) {
  // The name and GUID carry the position: each call gets the previous answer back, and an empty
  // name asks for the first variable. They must not be changed between calls.
  uint16_t name[kVariableNameCapacity] = {};
  EfiGuid guid = {};
  uint32_t count = 0;
  bool probeSeen = false, writtenSeen = false;
  uint64_t status = kEfiSuccess;
  while (count < kNamesWalked) {
    uint64_t size = sizeof name;  // in bytes; the call reports the name's size
    status = RuntimeCall("GetNextVariableName", rt.getNextVariableName, Arg(&size), Arg(name), Arg(&guid));
    if (status != kEfiSuccess) break;
    // The size includes the NUL: a four-letter name takes 10 bytes, and name[4] must be 0.
    // Requiring at least 2 keeps the index from going below zero.
    if (!Check(size <= sizeof name && size >= 2 && !name[size / 2 - 1], "nextname: the size does not fit the name"))
      return;
    probeSeen = probeSeen || Is(name, guid, probe);
    writtenSeen = writtenSeen || (written && Is(name, guid, *written));
    if (count < kNamesShown) {
      LineBegin("nextname ");
      PutDecimal(count);
      PutField("guid");
      PutGuid(&guid);
      PutField("name");
      PutQuotedUcs2(name, kVariableNameCapacity);
      LineEnd();
    }
    ++count;
  }
  LineBegin("nextname");
  PutField("count");
  PutDecimal(count);
  PutField("end");
  PutHex0x(status);
  PutField("probe");
  PutText(probeSeen ? "seen" : "unseen");
  PutField("written");
  PutText(!written ? "none" : writtenSeen ? "seen" : "unseen");
  LineEnd();
  if (status == kNotCalled) return;
  Check(count > 0, "nextname: the firmware listed no variable");
  // Only a complete walk can tell that a name is missing.
  if (!Check(status == kEfiNotFound || count == kNamesWalked, "nextname: the walk ended with an error")) return;
  // A walk stopped at the limit is no error, but it leaves the two checks below undecided.
  if (status != kEfiNotFound) return;
  Check(probeSeen, "nextname: the list lacks the scenario's probe variable");
  Check(!written || writtenSeen, "nextname: the list lacks the variable just written");
}
