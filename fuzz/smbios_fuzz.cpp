// The SMBIOS scan and the board-identifier rewrite over arbitrary structure tables,
// held in a heap block exactly as long as the entry point says (ASan watches its end).
// The rewrite may change only the 12 bytes of one product string.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "machine/platform.h"
#include "machine/smbios.h"
#include "tests/simfw/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  const bool badAnchor = in.ConsumeProbability<float>() < 0.05f;
  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  if (bytes.size() > 0xFFFF) bytes.resize(0xFFFF);
  std::unique_ptr<uint8_t[]> table(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(table.get(), bytes.data(), bytes.size());
  simfw::Bytes entry = simfw::SmbiosEntryPoint(simfw::AddressOf(table.get()), static_cast<uint16_t>(bytes.size()));
  if (badAnchor) entry[1] = 'X';
  std::unique_ptr<uint8_t[]> entryPoint(new uint8_t[entry.size()]);
  std::memcpy(entryPoint.get(), entry.data(), entry.size());
  simfw::AddConfigurationTable(EFI_SMBIOS_TABLE_GUID, entryPoint.get());

  (void)ScanSmbios();
  UINT8 uuid[16];
  GetSystemUuid(uuid);
  GetInstalledMemorySize();

  const bool rewritten = SmbiosRewriteBoardId(entryPoint.get());
  size_t firstChanged = bytes.size(), lastChanged = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (table[i] != bytes[i]) {
      if (firstChanged == bytes.size()) firstChanged = i;
      lastChanged = i;
    }
  if (firstChanged == bytes.size()) return 0;  // nothing changed
  if (!rewritten || lastChanged - firstChanged >= 12) __builtin_trap();
  // Some 12-byte window inside the table covering every change now holds the identifier.
  bool found = false;
  for (size_t p = lastChanged >= 11 ? lastChanged - 11 : 0; p <= firstChanged && !found; ++p)
    found = p + 12 <= bytes.size() && std::memcmp(&table[p], "Zod-U42D88O8", 12) == 0;
  if (!found) __builtin_trap();
  return 0;
}
