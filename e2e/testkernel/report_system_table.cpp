/*
 * Checks the EFI system table and the runtime-services table that the kernel receives, and hands
 * the latter back for later calls. ReportSystemTable goes from the boot arguments' address to the
 * system table, its vendor text and configuration entries, and then to the runtime table and its
 * service entries. A table that is unmapped, has the wrong signature or fails its checksum ends
 * the report with null. Other failures are reported and the walk goes on, so one run can show
 * several.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/memory_map_lookup.h"

namespace {

constexpr uint32_t kLargestHeader = 0x1000;
constexpr uint64_t kLargestConfigurationCount = 256;
constexpr size_t kVendorLimit = 128;

// Reports a table header and whether its checksum holds; false when it is not usable.
bool ReportHeader(const char *tag, uint64_t address, uint64_t signature) {
  // The caller must already have checked that the fixed header is mapped, because its fields are
  // read before headerSize can be judged.
  const EfiTableHeader &h = *At<const EfiTableHeader>(address);
  const bool readable =
      h.headerSize >= sizeof(EfiTableHeader) && h.headerSize <= kLargestHeader && Mapped(address, h.headerSize);
  // The checksum runs only when headerSize is within bounds and that many bytes are mapped, since
  // the size comes from the table under test. An unusable size therefore shows as an invalid CRC.
  const bool valid = readable && TableHeaderCrc32(At<const uint8_t>(address), h.headerSize) == h.crc32;
  LineBegin(tag);
  PutField("address");
  PutHex0x(address);
  PutField("signature");
  PutQuoted(reinterpret_cast<const char *>(&h.signature), 8);
  PutField("revision");
  PutText("0x");
  PutHex(h.revision, 8);
  PutField("headerSize");
  PutDecimal(h.headerSize);
  PutField("crc32");
  PutText("0x");
  PutHex(h.crc32, 8);
  PutField("crc");
  PutText(valid ? "valid" : "invalid");
  LineEnd();
  // The line above is printed first, so the values that led to a failure are in the log. When both
  // tests fail, the signature is the one named.
  if (h.signature != signature || !valid) {
    FailBegin(tag);
    PutText(h.signature != signature ? ": wrong signature" : ": the CRC-32 does not match the header");
    LineEnd();
    return false;
  }
  return true;
}

void ReportVendor(const EfiSystemTable64 &st) {
  LineBegin("systab");
  PutField("vendor");
  if (!st.firmwareVendor)
    PutText("none");
  else if (Mapped(st.firmwareVendor, kVendorLimit * 2))
    PutQuotedUcs2(At<const uint16_t>(st.firmwareVendor), kVendorLimit);
  else
    PutText("unmapped");
  PutField("firmwareRevision");
  PutText("0x");
  PutHex(st.firmwareRevision, 8);
  PutField("bootServices");
  PutHex0x(st.bootServices);
  PutField("entries");
  PutDecimal(st.numberOfTableEntries);
  LineEnd();
  // A null vendor pointer passes this check, but it fails the last one here because 0 lies below
  // the kernel window.
  Check(!st.firmwareVendor || Mapped(st.firmwareVendor, kVendorLimit * 2), "systab: the vendor text is unmapped");
  Check(st.bootServices == 0, "systab: boot services are still offered");
  Check(st.firmwareVendor >= kKernelWindow, "systab: the vendor text has no kernel virtual address");
}

void ReportConfiguration(const EfiSystemTable64 &st) {
  const uint64_t count = st.numberOfTableEntries;
  // An empty array is accepted without looking at its address.
  if (!count) return;
  // The count is limited first, so the multiplication cannot overflow and the loop below is
  // bounded.
  if (!Check(
          count <= kLargestConfigurationCount && Mapped(st.configurationTable, count * sizeof(EfiConfigurationEntry64)),
          "systab: the configuration array is unmapped"))
    return;
  // This failure does not stop the listing, because the array is already known to be mapped and
  // its entries can still be read.
  Check(st.configurationTable >= kKernelWindow, "systab: the configuration array has no kernel virtual address");
  const EfiConfigurationEntry64 *entries = At<const EfiConfigurationEntry64>(st.configurationTable);
  for (uint64_t i = 0; i < count; ++i) {
    LineBegin("config ");
    PutDecimal(i);
    PutField("guid");
    PutGuid(&entries[i].vendorGuid);
    PutField("table");
    PutHex0x(entries[i].vendorTable);
    LineEnd();
  }
}

// Pairs a service's printed name with its byte offset in the runtime table, so that the same loops
// can read and judge all the entries.
struct ServiceSlot {
  const char *name;
  uint32_t offset;
};

// The services the kernel calls must be there, in the kernel window, in memory the map
// calls runtime code (a kernel maps runtime data without execute permission); the two that
// only make sense before the hand-off must be 0.
void ReportServices(const EfiRuntimeServices64 &rt, const BootArgs &args) {
  static constexpr ServiceSlot kSlots[] = {
      {"GetTime", __builtin_offsetof(EfiRuntimeServices64, getTime)},
      {"SetTime", __builtin_offsetof(EfiRuntimeServices64, setTime)},
      {"GetWakeupTime", __builtin_offsetof(EfiRuntimeServices64, getWakeupTime)},
      {"SetWakeupTime", __builtin_offsetof(EfiRuntimeServices64, setWakeupTime)},
      {"SetVirtualAddressMap", __builtin_offsetof(EfiRuntimeServices64, setVirtualAddressMap)},
      {"ConvertPointer", __builtin_offsetof(EfiRuntimeServices64, convertPointer)},
      {"GetVariable", __builtin_offsetof(EfiRuntimeServices64, getVariable)},
      {"GetNextVariableName", __builtin_offsetof(EfiRuntimeServices64, getNextVariableName)},
      {"SetVariable", __builtin_offsetof(EfiRuntimeServices64, setVariable)},
      {"GetNextHighMonotonicCount", __builtin_offsetof(EfiRuntimeServices64, getNextHighMonotonicCount)},
      {"ResetSystem", __builtin_offsetof(EfiRuntimeServices64, resetSystem)},
      {"UpdateCapsule", __builtin_offsetof(EfiRuntimeServices64, updateCapsule)},
  };
  LineBegin("runtime");
  const uint8_t *table = reinterpret_cast<const uint8_t *>(&rt);
  // All entries go out on one line before any is judged, because a failure starts a line of its
  // own.
  for (const ServiceSlot &slot : kSlots) {
    PutField(slot.name);
    PutText("0x");
    PutHex(Load64(table + slot.offset), 1);
  }
  LineEnd();
  for (const ServiceSlot &slot : kSlots) {
    const uint64_t entry = Load64(table + slot.offset);
    const bool beforeHandOff = slot.offset == __builtin_offsetof(EfiRuntimeServices64, setVirtualAddressMap) ||
                               slot.offset == __builtin_offsetof(EfiRuntimeServices64, convertPointer);
    // The condition means "as expected so far". A zero SetVirtualAddressMap passes and is done,
    // while a zero GetTime fails for having no kernel virtual entry. A GetTime entry inside the
    // window must also pass the memory map test below.
    if (beforeHandOff ? entry == 0 : entry >= kKernelWindow && Mapped(entry, 1)) {
      // The memory map is searched by the low 30 bits of the entry, which drops the window: low 32
      // bits of 0x41234560 are looked up as 0x01234560.
      if (beforeHandOff || MemoryMapCovers(args, entry & 0x3FFFFFFF, 1, kEfiMemoryRuntimeServicesCode)) continue;
      FailBegin("runtime: ");
      PutText(slot.name);
      PutText("'s entry is not in runtime code");
      LineEnd();
      continue;
    }
    FailBegin("runtime: ");
    PutText(slot.name);
    PutText(beforeHandOff ? " is offered after the hand-off" : " has no kernel virtual entry");
    LineEnd();
  }
}

}  // namespace

const EfiRuntimeServices64 *ReportSystemTable(const BootArgs &args) {
  const uint64_t address = args.systemTableAddress;
  if (!Check(address && Mapped(address, sizeof(EfiSystemTable64)), "systab: the record names no usable system table"))
    return nullptr;
  if (!ReportHeader("systab", address, kEfiSystemTableSignature)) return nullptr;
  const EfiSystemTable64 &st = *At<const EfiSystemTable64>(address);
  // The CRC covers only headerSize bytes, so a smaller size could pass it with later fields left
  // out of the sum.
  Check(st.header.headerSize == sizeof(EfiSystemTable64), "systab: the header size is not 120");
  ReportVendor(st);
  ReportConfiguration(st);

  if (!Check(st.runtimeServices >= kKernelWindow && Mapped(st.runtimeServices, sizeof(EfiRuntimeServices64)),
             "systab: the runtime-services table has no kernel virtual address"))
    return nullptr;
  if (!ReportHeader("rtservices", st.runtimeServices, kEfiRuntimeServicesSignature)) return nullptr;
  const EfiRuntimeServices64 &rt = *At<const EfiRuntimeServices64>(st.runtimeServices);
  Check(rt.header.headerSize == sizeof(EfiRuntimeServices64), "rtservices: the header size is not 120");
  // A bad service entry is reported but does not turn the result into null.
  ReportServices(rt, args);
  return &rt;
}
