// Variable services through the 64-bit runtime table. Sizes are 64-bit here, as the
// kernel's UINTN; the thunk carries them to the 32-bit firmware and back.
#pragma once
#include "e2e/testkernel/efi64.h"

// The loader's own namespace, which holds "IdlePML4" and the scenario's probe.
constexpr EfiGuid kBootVendorGuid = {0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}};

constexpr size_t kVariableNameCapacity = 128;  // code units
constexpr size_t kVariableDataCapacity = 256;

// Variable names are UCS-2 at the firmware boundary; the kernel's own are ASCII.
// AsciiToUcs2 widens text into out (capacity code units, the last one kept for the
// terminating 0).
void AsciiToUcs2(const char *text, uint16_t *out, size_t capacity);
bool Ucs2Equal(const uint16_t *a, const uint16_t *b, size_t limit);

struct VariableName {
  char ascii[kVariableNameCapacity];
  uint16_t wide[kVariableNameCapacity];
};
void VariableNameSet(VariableName &name, const char *ascii);

struct VariableRead {
  uint64_t status;
  uint32_t attributes;
  uint64_t size;  // offered, then what the firmware reported
  uint8_t data[kVariableDataCapacity];
};

// Reads into read.data, offering read.size bytes when it is not 0 and the whole buffer
// otherwise.
void VariableGet(const EfiRuntimeServices64 &rt, const VariableName &name, const EfiGuid &guid, VariableRead &read);
uint64_t VariableSet(const EfiRuntimeServices64 &rt, const VariableName &name, const EfiGuid &guid, uint32_t attributes,
                     const void *data, uint64_t size);

// "KERNEL: TAG name="..." status=... attributes=... size=... data=HEX"
void ReportVariableRead(const char *tag, const VariableName &name, const VariableRead &read);
