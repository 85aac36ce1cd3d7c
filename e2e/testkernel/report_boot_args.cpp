/*
 * Prints the boot-arguments record as groups of "bootargs" lines, dumps its raw bytes as a hex
 * block, and then judges it. Hex and Decimal each add one named field to the line that LineBegin
 * opened, so they belong between it and LineEnd. The checks come after the printing and do not
 * stop one another, so a record with wrong values is still shown in full beside the failures it
 * causes.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/hex_block.h"
#include "e2e/testkernel/memory.h"

namespace {

void Hex(const char *name, uint64_t value) {
  PutField(name);
  PutText("0x");
  PutHex(value, 1);
}

void Decimal(const char *name, uint64_t value) {
  PutField(name);
  PutDecimal(value);
}

// The scan stops at the first nonzero byte; a length of 0 counts as all zero.
bool AllZero(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i]) return false;
  return true;
}

// The reserved fields share one verdict, so a failure does not say which of them is nonzero; the
// hex block printed before it shows that.
void CheckReservedZero(const BootArgs &args) {
  const bool zero = args.reserved5 == 0 && AllZero(args.reserved1112, sizeof args.reserved1112) &&
                    AllZero(args.reserved1128, sizeof args.reserved1128) && args.reserved1184 == 0 &&
                    AllZero(args.reserved1188, sizeof args.reserved1188);
  Check(zero, "bootargs: a reserved field is not 0");
}

}  // namespace

void ReportBootArgs(const BootArgs &args) {
  LineBegin("bootargs");
  Decimal("revision", args.revision);
  Decimal("version", args.version);
  Decimal("addressBits", args.addressBits);
  Hex("flags", args.flags);
  LineEnd();

  // The search for the NUL is bounded by the array, so a command line that fills it completely
  // yields the array's size as its length. That value is used twice: to print the text here and to
  // detect the absent NUL further down.
  const size_t commandLength = TextLength(args.commandLine, sizeof args.commandLine);
  LineBegin("bootargs");
  PutField("commandLine");
  PutQuoted(args.commandLine, commandLength);
  LineEnd();

  LineBegin("bootargs");
  Hex("memoryMapAddress", args.memoryMapAddress);
  Decimal("memoryMapSize", args.memoryMapSize);
  Decimal("memoryMapDescriptorSize", args.memoryMapDescriptorSize);
  Decimal("memoryMapDescriptorVersion", args.memoryMapDescriptorVersion);
  LineEnd();

  LineBegin("bootargs");
  Hex("videoBase", args.video.baseAddress);
  Decimal("videoMode", args.video.displayMode);
  Decimal("videoBytesPerRow", args.video.bytesPerRow);
  Decimal("videoWidth", args.video.width);
  Decimal("videoHeight", args.video.height);
  Decimal("videoDepth", args.video.depth);
  LineEnd();

  LineBegin("bootargs");
  Hex("deviceTreeAddress", args.deviceTreeAddress);
  Decimal("deviceTreeLength", args.deviceTreeLength);
  Hex("kernelAddress", args.kernelAddress);
  Hex("kernelSize", args.kernelSize);
  LineEnd();

  LineBegin("bootargs");
  Hex("runtimePageStart", args.runtimePageStart);
  Decimal("runtimePageCount", args.runtimePageCount);
  Hex("runtimeVirtualPageStart", args.runtimeVirtualPageStart);
  Hex("systemTableAddress", args.systemTableAddress);
  Hex("kernelSlide", args.kernelSlide);
  LineEnd();

  LineBegin("bootargs");
  Hex("keyStoreAddress", args.keyStoreAddress);
  Decimal("keyStoreSize", args.keyStoreSize);
  Decimal("physicalMemorySize", args.physicalMemorySize);
  Decimal("fsbFrequency", args.fsbFrequency);
  LineEnd();

  LineBegin("bootargs");
  Hex("pciConfigBase", args.pciConfigBase);
  Decimal("pciStartBus", args.pciStartBus);
  Decimal("pciEndBus", args.pciEndBus);
  Hex("csrActiveConfig", args.csrActiveConfig);
  Hex("csrCapabilities", args.csrCapabilities);
  LineEnd();

  // The dump covers the whole structure, reserved fields included, which the lines above do not
  // print.
  ReportHexBlock("record", &args, sizeof args);

  Check(args.revision == kBootArgsRevision && args.version == kBootArgsVersion, "bootargs: not revision 0, version 2");
  // Only the lowest bit is required: flags of 0x5 pass, while 0x4 fails whatever the other bits
  // say.
  Check(args.flags & 0x1, "bootargs: flags lack bit 0x1");
  // A length equal to the array's size means that no NUL was found within it.
  Check(commandLength < sizeof args.commandLine, "bootargs: the command line has no NUL");
  CheckReservedZero(args);
}
