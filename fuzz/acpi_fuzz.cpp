// ACPI lookup over arbitrary tables. Every table lives in a heap block exactly as long as
// its own length field says (at least the 8 bytes of signature and length), so ASan
// reports any read the length does not allow.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/acpi.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "tests/simfw/simfw.h"

namespace {

const char *const kSignatures[] = {"FACP", "MCFG", "DSDT", "FACS", "APIC", "RSDT"};

struct Tables {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;

  uint8_t *Block(size_t size) {
    blocks.emplace_back(new uint8_t[size]);
    return blocks.back().get();
  }
  // A table of a chosen length: a signature from the list or from the input, then bytes.
  uint8_t *Table(FuzzedDataProvider &in) {
    const size_t length = in.ConsumeIntegralInRange<size_t>(8, 300);
    uint8_t *t = Block(length);
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(length);
    body.resize(length, 0);
    std::memcpy(t, body.data(), length);
    if (in.ConsumeBool()) std::memcpy(t, kSignatures[in.ConsumeIntegralInRange<size_t>(0, 5)], 4);
    const uint32_t length32 = static_cast<uint32_t>(length);
    std::memcpy(t + 4, &length32, 4);
    return t;
  }
  // An RSDT or XSDT over the given tables, possibly cut short by its length field.
  uint8_t *Root(FuzzedDataProvider &in, const std::vector<uint8_t *> &entries, size_t entrySize) {
    const size_t full = 36 + entries.size() * entrySize;
    const size_t length = in.ConsumeBool() ? full : in.ConsumeIntegralInRange<size_t>(8, full);
    std::vector<uint8_t> bytes(full, 0);
    std::memcpy(bytes.data(), entrySize == 4 ? "RSDT" : "XSDT", 4);
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t address = simfw::AddressOf(entries[i]);
      std::memcpy(&bytes[36 + i * entrySize], &address, 4);
    }
    const uint32_t length32 = static_cast<uint32_t>(length);
    std::memcpy(&bytes[4], &length32, 4);
    uint8_t *t = Block(length);
    std::memcpy(t, bytes.data(), length);
    return t;
  }
};

// Points a FADT's FACS and DSDT fields, where its length has them, at other built tables.
void Wire(FuzzedDataProvider &in, uint8_t *fadt, const std::vector<uint8_t *> &tables) {
  uint32_t length;
  std::memcpy(&length, fadt + 4, 4);
  for (size_t offset : {36u, 40u, 132u, 140u}) {
    const size_t size = offset < 100 ? 4 : 8;
    if (offset + size > length || tables.empty()) continue;
    const size_t pick = in.ConsumeIntegralInRange<size_t>(0, tables.size());  // tables.size(): none
    const uint64_t address = pick < tables.size() ? simfw::AddressOf(tables[pick]) : 0;
    std::memcpy(fadt + offset, &address, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  Tables built;
  std::vector<uint8_t *> tables;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count; ++i) tables.push_back(built.Table(in));
  for (uint8_t *t : tables)
    if (std::memcmp(t, "FACP", 4) == 0) Wire(in, t, tables);

  const uint8_t revision = in.ConsumeIntegralInRange<uint8_t>(0, 3);
  uint8_t *rsdt = in.ConsumeBool() ? built.Root(in, tables, 4) : nullptr;
  uint8_t *xsdt = in.ConsumeBool() ? built.Root(in, tables, 8) : nullptr;
  const size_t rootSize = revision >= 2 ? 36 : 20;
  uint8_t *root = built.Block(rootSize);
  std::memset(root, 0, rootSize);
  std::memcpy(root, "RSD PTR ", 8);
  root[15] = revision;
  const uint32_t rsdtAddress = rsdt ? simfw::AddressOf(rsdt) : 0;
  std::memcpy(root + 16, &rsdtAddress, 4);
  if (revision >= 2) {
    const uint64_t xsdtAddress = xsdt ? simfw::AddressOf(xsdt) : 0;
    std::memcpy(root + 24, &xsdtAddress, 8);
  }
  simfw::AddConfigurationTable(in.ConsumeBool() ? EFI_ACPI_20_TABLE_GUID : EFI_ACPI_TABLE_GUID, root);

  for (const char *signature : kSignatures) FindAcpiTable(signature);
  UINT32 machineSignature = 0;
  (void)GetMachineSignature(&machineSignature);
  UINT64 base = 0;
  UINT32 startBus = 0, endBus = 0;
  (void)GetPciConfigSpace(&base, &startBus, &endBus);
  if (DeviceTreeInitialize() == EFI_SUCCESS && DeviceTreeFindNode("/efi/platform", true)) {
    const CHAR8 *model = GetPlatformModel();
    if (!model[0] || std::strlen(model) >= 64) __builtin_trap();
  }
  DeviceTreeReset();
  return 0;
}
