// A firmware-volume variable store, as virtual machines keep NVRAM in a flash file: the
// firmware-volume header ("_FVH", its 16-bit checksum), then the variable-store header,
// then variables one after another at 4-byte alignment, each a header, its UTF-16 name and
// its data. Every length is checked against the store before it is used.
#include <cstring>

#include "tools/bootsim/nvram.h"

namespace bootsim {
namespace {

constexpr uint16_t kVariableStartId = 0x55AA;
// Only a variable in exactly this state is reported. One in another state is stepped over, but its
// lengths still have to fit, because they lead to the next variable.
constexpr uint8_t kVariableAdded = 0x3F;
constexpr size_t kStoreHeaderSize = 28;
constexpr size_t kAuthenticatedHeaderSize = 60;
constexpr size_t kPlainHeaderSize = 32;
// The store's own GUID says which header its variables carry.
constexpr EFI_GUID kAuthenticatedStore = {0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID kPlainStore = {0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// Reads a little-endian number of up to 8 bytes by folding from the last byte to the first: bytes
// 48 00 give 0x0048. It checks no bounds, so callers prove the range first.
uint64_t Le(const uint8_t *p, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

bool SameGuid(const uint8_t *p, const EFI_GUID &g) { return std::memcmp(p, &g, sizeof g) == 0; }

}  // namespace

// Clears variables first. On an error found midway, those already read stay in the vector, so
// callers must go by the result.
bool ParseVariableStore(const std::vector<uint8_t> &file, std::vector<Variable> *variables, std::string *error) {
  variables->clear();
  if (file.size() < 56 || std::memcmp(file.data() + 40, "_FVH", 4) != 0) {
    *error = "not a firmware volume (no \"_FVH\" signature at offset 40)";
    return false;
  }
  const uint64_t volumeLength = Le(file.data() + 32, 8);
  const uint64_t headerLength = Le(file.data() + 48, 2);
  // headerLength comes from two bytes, so the addition cannot wrap. Passing this proves that the
  // store header's 28 bytes can be read.
  if (volumeLength > file.size() || headerLength < 56 || headerLength + kStoreHeaderSize > volumeLength) {
    *error = "the firmware volume's lengths do not fit the file";
    return false;
  }
  // The header's 16-bit words, checksum included, must add up to 0 modulo 65536: if the others sum
  // to 0x1234, the checksum must be 0xEDCC.
  uint16_t sum = 0;
  for (uint64_t i = 0; i + 1 < headerLength; i += 2) sum = static_cast<uint16_t>(sum + Le(file.data() + i, 2));
  if (sum != 0) {
    *error = "the firmware volume header's checksum does not add up";
    return false;
  }
  const uint8_t *store = file.data() + headerLength;
  size_t header = 0;
  if (SameGuid(store, kAuthenticatedStore))
    header = kAuthenticatedHeaderSize;
  else if (SameGuid(store, kPlainStore))
    header = kPlainHeaderSize;
  else {
    *error = "the firmware volume holds no variable store";
    return false;
  }
  const uint64_t storeSize = Le(store + 16, 4);
  if (storeSize < kStoreHeaderSize || storeSize > volumeLength - headerLength) {
    *error = "the variable store's size does not fit the firmware volume";
    return false;
  }
  // The data size follows the name size, then comes the 16-byte GUID, which ends the header in
  // both forms: 44 + 16 = 60 and 16 + 16 = 32.
  const size_t attributesAt = 4, nameSizeAt = header == kAuthenticatedHeaderSize ? 36 : 8;
  const size_t guidAt = nameSizeAt + 8;
  for (uint64_t at = kStoreHeaderSize; at + header <= storeSize;) {
    const uint8_t *v = store + at;
    if (Le(v, 2) != kVariableStartId) break;  // the free space
    const uint64_t nameSize = Le(v + nameSizeAt, 4), dataSize = Le(v + nameSizeAt + 4, 4);
    // The sizes are 32-bit values added in 64 bits, so the sum cannot wrap.
    if (nameSize > storeSize || dataSize > storeSize || at + header + nameSize + dataSize > storeSize || nameSize % 2) {
      *error = "a variable at store offset " + std::to_string(at) + " runs past the store";
      return false;
    }
    if (v[2] == kVariableAdded) {
      Variable variable{};
      std::memcpy(&variable.guid, v + guidAt, sizeof variable.guid);
      variable.attributes = static_cast<uint32_t>(Le(v + attributesAt, 4));
      // The name ends at its NUL or at nameSize, yet the data begins after the full nameSize.
      for (uint64_t k = 0; k + 1 < nameSize; k += 2) {
        const auto unit = static_cast<char16_t>(Le(v + header + k, 2));
        if (!unit) break;
        variable.name.push_back(unit);
      }
      const uint8_t *data = v + header + nameSize;
      variable.data.assign(data, data + dataSize);
      variables->push_back(std::move(variable));
    }
    // Rounds up to the next multiple of 4: 28 + 60 + 10 + 1 = 99 becomes 100.
    at = (at + header + nameSize + dataSize + 3) & ~uint64_t(3);
  }
  return true;
}

}  // namespace bootsim
