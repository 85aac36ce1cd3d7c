// SMBIOS 2.x builders of the simulated firmware.
#include "tests/simfw/sim_state.h"

namespace simfw {

// Appends one structure: a four-byte header, the formatted area, then the string set. Fields in
// the formatted area refer to strings by position, counted from 1.
SmbiosBuilder &SmbiosBuilder::Structure(uint8_t type, const Bytes &formatted, const std::vector<std::string> &strings) {
  const auto handle = static_cast<uint16_t>(table.size());  // unique within the table
  table.push_back(type);
  // The length covers the header and formatted area but not the strings; it is one byte, so
  // formatted can hold at most 251 bytes.
  table.push_back(static_cast<uint8_t>(4 + formatted.size()));
  table.push_back(static_cast<uint8_t>(handle));
  table.push_back(static_cast<uint8_t>(handle >> 8));
  table.insert(table.end(), formatted.begin(), formatted.end());
  for (const auto &s : strings) {
    table.insert(table.end(), s.begin(), s.end());
    table.push_back(0);
  }
  // The string set ends with an extra NUL, and an empty set still takes two zero bytes.
  if (strings.empty()) table.push_back(0);
  table.push_back(0);
  return *this;
}

SmbiosBuilder &SmbiosBuilder::System(const Bytes &uuid) {
  // The vector leaves out the four header bytes, so f[4] is offset 8 of the structure. A short
  // uuid leaves the remaining bytes 0.
  Bytes f(27 - 4, 0);
  f[0] = 1;  // manufacturer
  f[1] = 2;  // product name
  for (size_t i = 0; i < 16 && i < uuid.size(); ++i) f[4 + i] = uuid[i];
  f[20] = 6;  // woken by the power switch
  return Structure(1, f, {"Simulated", "Sim1,1"});
}

SmbiosBuilder &SmbiosBuilder::BaseBoard(const std::string &manufacturer, const std::string &product) {
  Bytes f(17 - 4, 0);
  f[0] = 1;     // manufacturer
  f[1] = 2;     // product
  f[9] = 0x0A;  // motherboard
  return Structure(2, f, {manufacturer, product});
}

SmbiosBuilder &SmbiosBuilder::MemoryDevice(uint16_t size) {
  Bytes f(28 - 4, 0);
  PutLe(f, 12 - 4, size, 2);
  f[14 - 4] = 0x09;  // DIMM
  return Structure(17, f, {});
}

SmbiosBuilder &SmbiosBuilder::EndOfTable() { return Structure(127, {}, {}); }

Bytes SmbiosEntryPoint(uint32_t tableAddress, uint16_t tableLength) {
  Bytes e(31, 0);
  const char anchor[] = "_SM_";
  for (int i = 0; i < 4; ++i) e[i] = static_cast<uint8_t>(anchor[i]);
  e[5] = 31;
  e[6] = 2;
  e[7] = 8;
  const char dmi[] = "_DMI_";
  for (int i = 0; i < 5; ++i) e[0x10 + i] = static_cast<uint8_t>(dmi[i]);
  PutLe(e, 0x16, tableLength, 2);
  PutLe(e, 0x18, tableAddress, 4);
  e[0x1E] = 0x28;
  uint8_t sum = 0;
  for (int i = 0x10; i < 31; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  // The inner checksum must be set first, because the outer sum covers this byte too. A sum of
  // 0x30 gives 0xD0, which brings the total to 0 modulo 256.
  e[0x15] = static_cast<uint8_t>(0 - sum);
  sum = 0;
  for (int i = 0; i < 31; ++i) sum = static_cast<uint8_t>(sum + e[i]);
  e[4] = static_cast<uint8_t>(0 - sum);
  return e;
}

uint8_t *InstallSmbios(const Bytes &table) {
  // The table is placed first because the entry point carries its address.
  auto *placed = static_cast<uint8_t *>(Place(table));
  AddConfigurationTable(EFI_SMBIOS_TABLE_GUID,
                        Place(SmbiosEntryPoint(AddressOf(placed), static_cast<uint16_t>(table.size()))));
  return placed;
}

}  // namespace simfw
