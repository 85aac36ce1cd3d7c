/*
 * Prints the CRC-32 of one segment of the running kernel as it lies in memory. ReportSegmentCrc
 * takes the segment's name from the command line, reads the Mach-O header at its linked address
 * plus the slide, and steps through the load commands until a 64-bit segment command carries that
 * name. Sizes read from the header are checked before they are followed, and a failed check ends
 * the report. The checksum covers the file-backed bytes and uses a table built on first use.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"

namespace {

// The Mach-O records read here, at their fixed offsets.
constexpr uint32_t kMachHeader64Magic = 0xFEEDFACF;
constexpr uint32_t kMachHeader64Size = 32;
constexpr uint32_t kLoadCommandSegment64 = 0x19;
constexpr uint32_t kSegmentCommand64Size = 72;
constexpr size_t kSegmentNameSize = 16;

// machotool puts the header in the page below the first section, which is _start.
constexpr uint64_t kLinkedHeaderAddress = (TESTKERNEL_TEXT_ADDRESS - 1) & ~0xFFFULL;

uint32_t gCrcTable[256];

// A byte at a time from a table: the bitwise form would take most of the scenario's time
// on a 22 MiB segment under emulation.
uint32_t TableCrc32(const uint8_t *bytes, uint64_t length) {
  // Entry 0 is 0 even in a filled table, so entry 1 is the one that tells whether the table has
  // been built.
  if (!gCrcTable[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
      gCrcTable[i] = crc;
    }
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) crc = (crc >> 8) ^ gCrcTable[(crc ^ bytes[i]) & 0xFF];
  return ~crc;
}

// A name that fills all 16 bytes has no NUL in the field, so after 16 equal bytes the wanted name
// must end as well. That is why the caller's buffer holds 17.
bool SegmentNameIs(const uint8_t *field, const char *name) {
  for (size_t i = 0; i < kSegmentNameSize; ++i) {
    if (field[i] != static_cast<uint8_t>(name[i])) return false;
    if (!name[i]) return true;
  }
  return !name[kSegmentNameSize];
}

}  // namespace

void ReportSegmentCrc(const BootArgs &args) {
  char name[kSegmentNameSize + 1];
  if (!CommandLineValue(args.commandLine, "testkernel-segment-crc32", name, sizeof name)) return;
  const uint64_t slide = args.kernelSlide;
  const uint64_t headerAddress = kLinkedHeaderAddress + slide;
  if (!Check(Mapped(headerAddress, kMachHeader64Size), "segment crc32: the Mach-O header is not mapped")) return;
  const uint8_t *header = At<const uint8_t>(headerAddress);
  if (!Check(Load32(header) == kMachHeader64Magic, "segment crc32: no Mach-O header below _start")) return;
  const uint32_t count = Load32(header + 16);
  const uint32_t commandsSize = Load32(header + 20);
  if (!Check(commandsSize <= 0x1000 - kMachHeader64Size, "segment crc32: the load commands pass the header page"))
    return;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // offset never passes commandsSize, so this unsigned subtraction cannot wrap.
    if (!Check(commandsSize - offset >= 8, "segment crc32: a load command passes the commands' size")) return;
    const uint8_t *command = header + kMachHeader64Size + offset;
    const uint32_t size = Load32(command + 4);
    if (!Check(size >= 8 && size <= commandsSize - offset, "segment crc32: a load command has a bad size")) return;
    // Advancing before the two filters lets each continue reach the next command, and a size of at
    // least 8 keeps the loop moving.
    offset += size;
    if (Load32(command) != kLoadCommandSegment64 || size < kSegmentCommand64Size) continue;
    if (!SegmentNameIs(command + 8, name)) continue;
    const uint64_t start = Load64(command + 24) + slide;
    const uint64_t length = Load64(command + 48);  // filesize: the rest of vmsize is zero fill
    if (!Check(Mapped(start, length), "segment crc32: the segment is not mapped")) return;
    LineBegin("segment");
    PutField("name");
    PutText(name);
    PutField("start");
    PutHex0x(start);
    PutField("length");
    PutDecimal(length);
    PutField("crc32");
    PutText("0x");
    PutHex(TableCrc32(At<const uint8_t>(start), length), 8);
    LineEnd();
    return;
  }
  FailBegin("segment crc32: no such segment");
  PutField("name");
  PutText(name);
  LineEnd();
}
