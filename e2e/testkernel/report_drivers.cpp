/*
 * Checks each driver block that the device tree's /chosen/memory-map lists and prints a line for
 * those that hold up. CheckDriver fills a Driver step by step and returns the first fault as text,
 * or null; ReportDriver relies on that null, since it follows the block's pointers without testing
 * them again. Blocks that pass have their ranges recorded in Seen, against which later ones are
 * tested for overlap. One faulty block does not stop the rest, but a tree that cannot be read
 * does.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/driver_block.h"
#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/flat_tree.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/memory_map_lookup.h"
#include "e2e/testkernel/plist_text.h"

namespace {

constexpr uint32_t kMaxDrivers = 64;  // blocks compared with each other for overlaps

// Half open: end is the first byte after the block. It is 64 bits wide so that a block reaching
// exactly 4 GiB has an end that does not wrap to 0.
struct Range {
  uint64_t start;
  uint64_t end;
};

// The header is a copy, but bundle points into the Info.plist text in the block itself and has no
// NUL of its own; bundleLength bounds it.
struct Driver {
  uint32_t address;
  uint32_t size;
  DriverBlockHeader header;
  const char *bundle;
  uint32_t bundleLength;
};

struct Seen {
  Range ranges[kMaxDrivers];
  uint32_t count;
};

// [start, start + length) inside the block.
bool InBlock(const Driver &d, uint64_t start, uint64_t length) {
  // The block's end is computed in 64 bits: address 0xFFFFF000 with size 0x1000 ends at
  // 0x100000000, not at 0.
  return start >= d.address && start + length <= static_cast<uint64_t>(d.address) + d.size;
}

// "Driver-" and the address in lowercase hexadecimal without leading zeros.
bool NameCarriesAddress(const uint8_t *field, uint32_t address) {
  char expected[kFlatNameField] = {};
  uint32_t n = 0;
  for (; kDriverEntryPrefix[n]; ++n) expected[n] = kDriverEntryPrefix[n];
  char digits[8];
  uint32_t count = 0;
  // Digits come out lowest first and are copied back in reverse: 0x1A2B0 is gathered as "0b2a1"
  // and written as "1a2b0". The do-while form gives address 0 its single "0", and 8 digits are
  // enough for 32 bits.
  do {
    digits[count++] = "0123456789abcdef"[address & 0xF];
    address >>= 4;
  } while (address);
  while (count) expected[n++] = digits[--count];
  return FlatNameIs(field, expected);
}

// A terminated text that fills its length exactly.
bool TerminatedText(const char *text, uint32_t length) { return length && TextLength(text, length) == length - 1; }

bool HasBackslash(const char *text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (text[i] == '\\') return true;
  return false;
}

bool Overlaps(const Seen &seen, const Range &range) {
  // Ranges that merely touch do not overlap: [0x1000, 0x2000) and [0x2000, 0x3000) pass, since
  // neither starts before the other's end.
  for (uint32_t i = 0; i < seen.count; ++i)
    if (range.start < seen.ranges[i].end && seen.ranges[i].start < range.end) return true;
  return false;
}

// The first thing wrong with one entry, or null; d is filled as far as it was read.
const char *CheckDriver(const BootArgs &args, const FlatProperty &entry, const Seen &seen, Driver &d) {
  // The order of the tests matters: each step reads only what the ones before it have bounded, so
  // moving one up could read memory that is not known to be mapped or to belong to the block.
  if (entry.length != sizeof(MemoryMapEntryValue)) return "is not an address and a length";
  d.address = Load32(entry.value);
  d.size = Load32(entry.value + 4);
  if (!NameCarriesAddress(entry.name, d.address)) return "is not named after its address";
  if (d.size < sizeof(DriverBlockHeader)) return "is shorter than its header";
  if (!Mapped(d.address, d.size)) return "lies outside mapped memory";
  if (!MemoryMapCovers(args, d.address, d.size, kEfiMemoryLoaderData))
    return "lies outside the loader data of the memory map";
  if (Overlaps(seen, {d.address, static_cast<uint64_t>(d.address) + d.size})) return "overlaps another block";
  // The size and mapping tests above make sure that a whole header is there to copy.
  memcpy(&d.header, At<const void>(d.address), sizeof d.header);
  const DriverBlockHeader &h = d.header;
  if (!h.plistLength || !InBlock(d, h.plistAddress, h.plistLength)) return "has its Info.plist outside the block";
  if (!h.pathLength || !InBlock(d, h.pathAddress, h.pathLength)) return "has its path outside the block";
  // A driver without an executable must say so in both fields: a length of 0 with a nonzero
  // address is a fault.
  if (h.executableLength ? !InBlock(d, h.executableAddress, h.executableLength) : h.executableAddress != 0)
    return "has its executable outside the block";
  // Each part must start where the one before ends. With the Info.plist at P and 100 bytes long,
  // the path belongs at P + 100; if that takes 20 bytes, the executable belongs at P + 120 and
  // must end with the block. Without an executable, the path ends the block.
  const uint64_t pathAt = static_cast<uint64_t>(h.plistAddress) + h.plistLength;
  const uint64_t executableAt = pathAt + h.pathLength;
  if (h.plistAddress != d.address + sizeof(DriverBlockHeader) || h.pathAddress != pathAt ||
      (h.executableLength && h.executableAddress != executableAt) ||
      executableAt + h.executableLength != static_cast<uint64_t>(d.address) + d.size)
    return "does not hold header, Info.plist, path and executable back to back";

  const char *plist = At<const char>(h.plistAddress);
  if (!TerminatedText(plist, h.plistLength)) return "has an Info.plist that is not one terminated text";
  // The length is known to include a final NUL by now, so one less gives the XML text alone.
  if (!PlistTextIsPropertyList(plist, h.plistLength - 1)) return "has an Info.plist that is no property list";
  if (!PlistTextBundleIdentifier(plist, h.plistLength - 1, &d.bundle, &d.bundleLength))
    return "has an Info.plist without a CFBundleIdentifier string";
  const char *path = At<const char>(h.pathAddress);
  if (!TerminatedText(path, h.pathLength)) return "has a path that is not one terminated text";
  if (HasBackslash(path, h.pathLength)) return "has a path with a backslash";
  if (h.executableLength) {
    const uint8_t *image = At<const uint8_t>(h.executableAddress);
    // The length is tested first because the two loads read the image's first 8 bytes.
    if (h.executableLength < 8 || Load32(image) != kMachOMagic64 || Load32(image + 4) != kMachOCpuX86_64)
      return "has an executable that is not a 64-bit x86-64 Mach-O image";
  }
  return nullptr;
}

void PutHexShort(uint64_t value) {
  PutText("0x");
  PutHex(value, 1);
}

void PutCrc(const char *field, const void *bytes, uint32_t length) {
  PutField(field);
  PutText("0x");
  PutHex(Crc32(bytes, length), 8);
}

// Call this only for a driver that CheckDriver accepted: the bundle pointer is set and plistLength
// is at least 1, so taking off the NUL cannot wrap.
void ReportDriver(const Driver &d) {
  const DriverBlockHeader &h = d.header;
  LineBegin("driver");
  PutField("address");
  PutHexShort(d.address);
  PutField("size");
  PutDecimal(d.size);
  PutField("path");
  PutQuoted(At<const char>(h.pathAddress), h.pathLength);
  PutField("bundle");
  PutQuoted(d.bundle, d.bundleLength);
  PutField("plist");
  PutDecimal(h.plistLength);
  // Over the text without its NUL, so that it is the CRC-32 of the Info.plist file.
  PutCrc("plistCrc32", At<const void>(h.plistAddress), h.plistLength - 1);
  PutField("executable");
  PutDecimal(h.executableLength);
  if (h.executableLength) PutCrc("executableCrc32", At<const void>(h.executableAddress), h.executableLength);
  LineEnd();
}

}  // namespace

void ReportDrivers(const BootArgs &args) {
  if (!Check(args.deviceTreeAddress && Mapped(args.deviceTreeAddress, args.deviceTreeLength),
             "drivers: the device tree cannot be read"))
    return;
  const FlatTree tree = {At<const uint8_t>(args.deviceTreeAddress), args.deviceTreeLength};
  static constexpr const char *kPath[] = {"chosen", "memory-map"};
  FlatNode node = {};
  if (!Check(FlatFindNode(tree, kPath, 2, &node), "drivers: the device tree has no /chosen/memory-map")) return;

  Seen seen = {};
  uint32_t count = 0;
  // FlatReadProperty is handed the cursor by address on every round, so entries that are not
  // drivers have to be read too in order to get to the next one.
  uint32_t cursor = node.propertiesAt;
  for (uint32_t i = 0; i < node.propertyCount; ++i) {
    FlatProperty entry = {};
    if (!Check(FlatReadProperty(tree, &cursor, &entry), "drivers: /chosen/memory-map runs past the tree")) return;
    if (!FlatNameStartsWith(entry.name, kDriverEntryPrefix)) continue;
    // Counted before the check, so the final count includes blocks that are reported as faulty.
    ++count;
    Driver d = {};
    // A rejected block is not added to seen, so later blocks are not compared with it.
    if (const char *wrong = CheckDriver(args, entry, seen, d)) {
      FailBegin("driver ");
      PutQuoted(reinterpret_cast<const char *>(entry.name), kFlatNameField);
      PutText(" ");
      PutText(wrong);
      LineEnd();
      continue;
    }
    ReportDriver(d);
    // The block's own line is already printed here; from the 65th accepted block on, the check
    // fails and the range is not stored, which keeps the index inside the array.
    if (!Check(seen.count < kMaxDrivers, "drivers: more blocks than the kernel compares for overlaps")) continue;
    seen.ranges[seen.count++] = {d.address, static_cast<uint64_t>(d.address) + d.size};
  }
  LineBegin("drivers");
  PutField("count");
  PutDecimal(count);
  LineEnd();
}
