// The configuration table and ACPI table builders of the simulated firmware.
#include <cstring>
#include <memory>

#include "tests/simfw/sim_state.h"

namespace simfw {

void KeepDeleter(std::shared_ptr<void> object);  // sim_core.cpp

namespace {

// Backs the array that the system table points at. Growing it can move the storage, so Publish has
// to follow each addition.
std::vector<EFI_CONFIGURATION_TABLE> gConfigurationTable;

void Publish() {
  auto &st = *SystemTable();
  st.NumberOfTableEntries = gConfigurationTable.size();
  st.ConfigurationTable = gConfigurationTable.empty() ? nullptr : gConfigurationTable.data();
  // The checksum covers its own field, which must count as zero while it is computed.
  st.Hdr.CRC32 = 0;
  st.BootServices->CalculateCrc32(&st, sizeof st, &st.Hdr.CRC32);
}

// Returns the byte that brings the range's sum to 0 modulo 256: a sum of 0xF0 gives 0x10. The
// checksum byte itself must still be zero if it lies in the range.
uint8_t Checksum(const Bytes &bytes, size_t from, size_t to) {
  uint8_t sum = 0;
  for (size_t i = from; i < to && i < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(0 - sum);
}

// Cuts longer text and pads shorter text with zeros, so "SIMFW" in a field of 6 ends in one zero.
// The vector must already reach offset + size.
void PutText(Bytes &bytes, size_t offset, const std::string &text, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

}  // namespace

namespace detail {
void ResetConfigurationTable() { gConfigurationTable.clear(); }
}  // namespace detail

// An entry with the same GUID is not replaced; a second one is appended. Only the pointer is
// stored, so the table has to outlive its entry.
void AddConfigurationTable(const EFI_GUID &guid, void *table) {
  gConfigurationTable.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  Publish();
}

void *Place(const Bytes &bytes) {
  // At least one byte, so empty input also gets an address of its own.
  std::shared_ptr<uint8_t[]> block(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  void *p = block.get();
  // Shares ownership with the typed pointer, so the block is still released as an array.
  KeepDeleter(std::shared_ptr<void>(block, p));
  return p;
}

// Keeps the low 32 bits, so the result is the full address only for memory below 4 GiB.
uint32_t AddressOf(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

Bytes AcpiTable(const std::string &signature, uint8_t revision, const Bytes &body, const std::string &oemTableId,
                uint32_t oemRevision) {
  Bytes t(36, 0);
  PutText(t, 0, signature, 4);
  // The length includes the 36-byte header: the DSDT's 7-byte body gives 43.
  PutLe(t, 4, 36 + body.size(), 4);
  t[8] = revision;
  PutText(t, 10, "SIMFW", 6);
  PutText(t, 16, oemTableId, 8);
  PutLe(t, 24, oemRevision, 4);
  PutText(t, 28, "SIMF", 4);
  PutLe(t, 32, 1, 4);
  t.insert(t.end(), body.begin(), body.end());
  // Last, because it covers the whole table, body included, while byte 9 is still zero.
  t[9] = Checksum(t, 0, t.size());
  return t;
}

Bytes AcpiFadt(uint8_t revision, uint32_t facs, uint32_t dsdt, uint64_t extendedFacs, uint64_t extendedDsdt) {
  // Field offsets below are table offsets less the 36 header bytes that AcpiTable puts in front.
  Bytes body((revision > 2 ? 244 : 116) - 36, 0);
  PutLe(body, 0, facs, 4);
  PutLe(body, 4, dsdt, 4);
  if (revision > 2) {
    PutLe(body, 132 - 36, extendedFacs, 8);
    PutLe(body, 140 - 36, extendedDsdt, 8);
  }
  return AcpiTable("FACP", revision, body);
}

// Built by hand because the FACS has neither the common header nor a checksum.
Bytes AcpiFacs(uint32_t hardwareSignature) {
  Bytes t(64, 0);
  PutText(t, 0, "FACS", 4);
  PutLe(t, 4, 64, 4);
  PutLe(t, 8, hardwareSignature, 4);
  t[32] = 2;  // version
  return t;
}

Bytes AcpiDsdt(const std::string &oemTableId, uint32_t oemRevision) {
  return AcpiTable("DSDT", 2, Bytes{0x10, 0x05, 0x5C, 0x5F, 0x53, 0x42, 0x5F}, oemTableId, oemRevision);
}

Bytes AcpiMcfg(uint64_t base, uint8_t startBus, uint8_t endBus, uint8_t revision) {
  // Eight reserved bytes, then a single 16-byte allocation entry for segment 0.
  Bytes body(8 + 16, 0);
  PutLe(body, 8, base, 8);
  PutLe(body, 16, 0, 2);
  body[18] = startBus;
  body[19] = endBus;
  return AcpiTable("MCFG", revision, body);
}

Bytes AcpiRsdt(const std::vector<uint32_t> &entries) {
  Bytes body;
  // Writing at the current end appends the entry.
  for (uint32_t e : entries) PutLe(body, body.size(), e, 4);
  return AcpiTable("RSDT", 1, body);
}

Bytes AcpiXsdt(const std::vector<uint64_t> &entries) {
  Bytes body;
  for (uint64_t e : entries) PutLe(body, body.size(), e, 8);
  return AcpiTable("XSDT", 1, body);
}

Bytes AcpiRootPointer(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
  Bytes t(revision >= 2 ? 36 : 20, 0);
  PutText(t, 0, "RSD PTR ", 8);
  PutText(t, 9, "SIMFW", 6);
  t[15] = revision;
  PutLe(t, 16, rsdt, 4);
  t[8] = Checksum(t, 0, 20);
  if (revision >= 2) {
    PutLe(t, 20, 36, 4);
    PutLe(t, 24, xsdt, 8);
    // After the first checksum, since byte 8 is part of this 36-byte sum.
    t[32] = Checksum(t, 0, 36);
  }
  return t;
}

void *InstallAcpi(const std::vector<void *> &tables, uint8_t rootRevision) {
  std::vector<uint32_t> narrow;
  std::vector<uint64_t> wide;
  for (void *t : tables) {
    narrow.push_back(AddressOf(t));
    wide.push_back(AddressOf(t));
  }
  // Tables are placed before the structures that hold their addresses: RSDT and XSDT first, the
  // root pointer last.
  const uint32_t rsdt = AddressOf(Place(AcpiRsdt(narrow)));
  const uint64_t xsdt = rootRevision >= 2 ? AddressOf(Place(AcpiXsdt(wide))) : 0;
  void *root = Place(AcpiRootPointer(rootRevision, rsdt, xsdt));
  AddConfigurationTable(rootRevision >= 2 ? EFI_ACPI_20_TABLE_GUID : EFI_ACPI_TABLE_GUID, root);
  return root;
}

}  // namespace simfw
