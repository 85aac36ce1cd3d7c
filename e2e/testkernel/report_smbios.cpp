/*
 * Checks that the SMBIOS tables can still be reached and read from the addresses the kernel was
 * given. ReportSmbios finds the entry point through the system table's configuration array, checks
 * its anchors and checksums, and walks the structure table it names. ReportTreeAddresses then
 * looks up the device tree's own addresses for SMBIOS and the runtime services and compares the
 * SMBIOS one with the configuration entry. Results are printed before they are judged, so a
 * failing run still shows the values.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/flat_tree.h"
#include "e2e/testkernel/memory.h"

namespace {

// EB9D2D31-2D88-11D3-9A16-0090273FC14D, the SMBIOS 2.x table's GUID, in its byte order.
constexpr uint8_t kSmbiosGuid[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                     0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
constexpr char kSmbiosNode[] = "EB9D2D31-2D88-11D3-9A16-0090273FC14D";
constexpr uint32_t kEntryPointSize = 31;
constexpr uint64_t kLargestConfigurationCount = 256;

bool SameBytes(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The sum wraps at 256, and a valid checksum makes it 0: bytes 0xF0 and 0x10 add up to 0x100,
// which is kept as 0.
uint8_t SumOf(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

// The kernel's address of the SMBIOS entry point, from the 64-bit configuration array; 0
// when there is none.
uint64_t EntryPointFromSystemTable(const BootArgs &args) {
  if (!Mapped(args.systemTableAddress, sizeof(EfiSystemTable64))) return 0;
  const EfiSystemTable64 &st = *At<const EfiSystemTable64>(args.systemTableAddress);
  const uint64_t count = st.numberOfTableEntries;
  // The count is limited before it is multiplied, so a damaged count cannot overflow the size
  // passed to Mapped.
  if (count > kLargestConfigurationCount || !Mapped(st.configurationTable, count * sizeof(EfiConfigurationEntry64)))
    return 0;
  const EfiConfigurationEntry64 *entries = At<const EfiConfigurationEntry64>(st.configurationTable);
  for (uint64_t i = 0; i < count; ++i)
    if (SameBytes(&entries[i].vendorGuid, kSmbiosGuid, 16)) return entries[i].vendorTable;
  return 0;
}

struct Walk {
  uint32_t structures = 0;
  bool system = false;  // type 1
  bool end = false;     // type 127
  bool wellFormed = true;
};

// The structures of the table as SMBIOS lays them out: formatted area, then strings up to
// a double NUL.
Walk WalkStructures(const uint8_t *table, uint32_t length) {
  Walk walk;
  uint32_t at = 0;
  // at never passes length, so the subtraction cannot wrap. Running out of bytes here leaves
  // wellFormed true, even for an empty table; the caller therefore also asks for types 1 and 127.
  while (length - at >= 4 && !walk.end) {
    const uint8_t type = table[at], formatted = table[at + 1];
    if (formatted < 4 || formatted > length - at) {
      walk.wellFormed = false;
      break;
    }
    ++walk.structures;
    walk.system |= type == 1;
    walk.end |= type == 127;
    at += formatted;
    while (length - at >= 2 && !(table[at] == 0 && table[at + 1] == 0)) ++at;
    // Fewer than two bytes left means the double NUL was not found. With length 6, a type 127
    // structure of 4 formatted bytes moves at to 4, finds the NULs at 4 and 5, and ends the walk
    // at 6.
    if (length - at < 2) {
      walk.wellFormed = false;
      break;
    }
    at += 2;
  }
  return walk;
}

// The 8-byte "table" value of a node of the tree, or 0.
uint64_t TreeTable(const BootArgs &args, const char *const *path, uint32_t depth) {
  if (!Mapped(args.deviceTreeAddress, args.deviceTreeLength)) return 0;
  const FlatTree tree = {At<const uint8_t>(args.deviceTreeAddress), args.deviceTreeLength};
  FlatNode node = {};
  if (!FlatFindNode(tree, path, depth, &node)) return 0;
  uint32_t cursor = node.propertiesAt;
  // A property that cannot be read ends the search with 0, the same answer as a missing node or a
  // "table" of another length.
  for (uint32_t i = 0; i < node.propertyCount; ++i) {
    FlatProperty p = {};
    if (!FlatReadProperty(tree, &cursor, &p)) return 0;
    if (FlatNameIs(p.name, "table") && p.length == 8) return Load64(p.value);
  }
  return 0;
}

void ReportTreeAddresses(const BootArgs &args, uint64_t entryPoint) {
  const char *const smbiosPath[] = {"efi", "configuration-table", kSmbiosNode};
  const char *const runtimePath[] = {"efi", "runtime-services"};
  const uint64_t smbios = TreeTable(args, smbiosPath, 3);
  const uint64_t runtime = TreeTable(args, runtimePath, 2);
  // The address must be nonzero and mapped before the four anchor bytes are read through it.
  const bool smbiosNames = smbios && Mapped(smbios, 4) && SameBytes(At<const uint8_t>(smbios), "_SM_", 4);
  const bool runtimeNames = runtime && Mapped(runtime, 8) && SameBytes(At<const uint8_t>(runtime), "RUNTSERV", 8);
  LineBegin("tree-tables");
  PutField("smbios");
  PutHex0x(smbios);
  PutField("names");
  PutText(smbiosNames ? "entry-point" : "other");
  PutField("runtime");
  PutHex0x(runtime);
  PutField("names");
  PutText(runtimeNames ? "runtime-services" : "other");
  LineEnd();
  Check(smbiosNames, "tree: the SMBIOS entry's table names no entry point");
  // The tree holds the address without the kernel window and the configuration entry holds it with
  // the window, so the window is added before the two are compared.
  Check(smbios + kKernelWindow == entryPoint, "tree: the SMBIOS entry's table is not the configuration entry's");
  Check(runtimeNames, "tree: the runtime-services table names no runtime-services table");
}

}  // namespace

void ReportSmbios(const BootArgs &args) {
  const uint64_t entryPoint = EntryPointFromSystemTable(args);
  // A firmware without SMBIOS is reported and is not a failure; the tree's addresses are then not
  // looked at either.
  if (!entryPoint) {
    ReportLine("smbios none");
    return;
  }
  if (!Check(Mapped(entryPoint, kEntryPointSize), "smbios: the entry point is unmapped")) return;
  const uint8_t *ep = At<const uint8_t>(entryPoint);
  const bool anchor = SameBytes(ep, "_SM_", 4) && SameBytes(ep + 0x10, "_DMI_", 5);
  const uint8_t length = ep[5];
  // Two sums must be 0: one over the whole entry point by its own length byte, and one over the 15
  // bytes from "_DMI_" on.
  const bool sums = length >= 0x1E && length <= 0x20 && SumOf(ep, length) == 0 && SumOf(ep + 0x10, 15) == 0;
  const uint32_t table = Load32(ep + 0x18);
  // The low byte comes first: 0x34 at 0x16 and 0x12 at 0x17 give 0x1234.
  const uint16_t tableLength = static_cast<uint16_t>(ep[0x16] | ep[0x17] << 8);
  Walk walk;
  const bool mapped = Mapped(table, tableLength);
  // When the table is unmapped, walk keeps its defaults, so the line shows 0 structures and the
  // last check fails on mapped.
  if (mapped) walk = WalkStructures(At<const uint8_t>(table), tableLength);
  LineBegin("smbios");
  PutField("anchor");
  PutText(anchor ? "yes" : "no");
  PutField("checksums");
  PutText(sums ? "valid" : "invalid");
  PutField("table");
  PutText("0x");
  PutHex(table, 8);
  PutField("length");
  PutDecimal(tableLength);
  PutField("structures");
  PutDecimal(walk.structures);
  PutField("system");
  PutText(walk.system ? "yes" : "no");
  PutField("end");
  PutText(walk.end ? "yes" : "no");
  LineEnd();
  Check(anchor && sums, "smbios: the entry point is damaged");
  Check(mapped && walk.wellFormed && walk.system && walk.end,
        "smbios: the structure table its entry point names holds no structures");
  ReportTreeAddresses(args, entryPoint);
}
