// The report goes to QEMU's debug console (e2e/qemu_debug_ports.h), one line per item, each
// beginning "KERNEL: ". Nothing else of the machine is needed to write it, so it works
// whatever state the firmware's own consoles are in.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// A line is begun with its tag, built from pieces and ended; pieces never hold a newline.
void LineBegin(const char *tag);
void LineEnd();

void PutText(const char *text);
// Text between double quotes; a quote, a backslash or a byte outside printable ASCII is
// written as \xNN so that the line stays one line and can be read back exactly.
void PutQuoted(const char *text, size_t limit);
void PutQuotedUcs2(const uint16_t *text, size_t limit);
void PutHex(uint64_t value, int digits);  // without "0x", at least digits wide
void PutHex0x(uint64_t value);            // "0x" and 16 digits
void PutDecimal(uint64_t value);
void PutHexBytes(const void *bytes, size_t length);  // two digits a byte, no blanks
void PutGuid(const void *guid);                      // registry form, 8-4-4-4-12

// " name=" before a value.
void PutField(const char *name);

// A whole line: "KERNEL: text".
void ReportLine(const char *text);
