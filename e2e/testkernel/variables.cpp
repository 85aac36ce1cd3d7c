/*
 * Reads and writes firmware variables through RuntimeCall. VariableNameSet builds a name in two
 * forms, the wide one for the firmware and the ASCII one for the report lines. VariableRead
 * carries the offered size in and the results out, so a reused one must be reset to offer the
 * whole buffer again.
 */
#include "e2e/testkernel/variables.h"

#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/runtime_call.h"

void AsciiToUcs2(const char *text, uint16_t *out, size_t capacity) {
  size_t n = 0;
  // Without the uint8_t cast, a byte such as 0xE9 would widen to 0xFFE9 where char is signed.
  for (; n + 1 < capacity && text[n]; ++n) out[n] = static_cast<uint8_t>(text[n]);
  if (capacity) out[n] = 0;
}

bool Ucs2Equal(const uint16_t *a, const uint16_t *b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

void VariableNameSet(VariableName &name, const char *ascii) {
  // The bound of 127 leaves room for the terminator in both forms.
  const size_t length = TextLength(ascii, kVariableNameCapacity - 1);
  memcpy(name.ascii, ascii, length);
  name.ascii[length] = 0;
  AsciiToUcs2(name.ascii, name.wide, kVariableNameCapacity);
}

void VariableGet(const EfiRuntimeServices64 &rt, const VariableName &name, const EfiGuid &guid, VariableRead &read) {
  // A size of 0 or above 256 becomes 256, so the firmware is not offered more than data holds.
  if (!read.size || read.size > sizeof read.data) read.size = sizeof read.data;
  read.attributes = 0;
  memset(read.data, 0, sizeof read.data);
  read.status = RuntimeCall("GetVariable", rt.getVariable, Arg(name.wide), Arg(&guid), Arg(&read.attributes),
                            Arg(&read.size), Arg(read.data));
}

uint64_t VariableSet(const EfiRuntimeServices64 &rt, const VariableName &name, const EfiGuid &guid, uint32_t attributes,
                     const void *data, uint64_t size) {
  return RuntimeCall("SetVariable", rt.setVariable, Arg(name.wide), Arg(&guid), attributes, size, Arg(data));
}

void ReportVariableRead(const char *tag, const VariableName &name, const VariableRead &read) {
  LineBegin(tag);
  PutField("name");
  PutQuoted(name.ascii, kVariableNameCapacity);
  PutField("status");
  PutHex0x(read.status);
  PutField("attributes");
  PutText("0x");
  PutHex(read.attributes, 1);
  PutField("size");
  PutDecimal(read.size);
  if (read.status == 0) {
    PutField("data");
    // The size comes back from the firmware, so the dump is capped at the buffer.
    PutHexBytes(read.data, read.size < sizeof read.data ? read.size : sizeof read.data);
  }
  LineEnd();
}
