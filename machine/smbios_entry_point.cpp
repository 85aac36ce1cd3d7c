// The 2.x entry point's structure-table address, read and replaced with both of the entry
// point's checksums summed again, so a kernel that checks them still takes it.
#include "firmware/text.h"
#include "machine/smbios.h"
#include "machine/smbios_tables.h"

namespace {

constexpr UINTN kIntermediateStart = __builtin_offsetof(SmbiosEntryPoint, intermediateAnchor);
constexpr UINTN kIntermediateBytes = sizeof(SmbiosEntryPoint) - kIntermediateStart;
// Entry points of 30 bytes exist (an early revision's length); nothing longer is touched.
constexpr UINT8 kShortestEntryPoint = 0x1E;

UINT8 SumOf(const UINT8 *bytes, UINTN count) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < count; ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  return sum;
}

bool Usable(const SmbiosEntryPoint *ep) {
  return ep && MemCompare(ep->anchor, "_SM_", 4) == 0 && ep->length >= kShortestEntryPoint &&
         ep->length <= sizeof(SmbiosEntryPoint);
}

}  // namespace

bool SmbiosTableAddress(const void *entryPoint, UINT32 *addressOut) {
  const auto *ep = static_cast<const SmbiosEntryPoint *>(entryPoint);
  if (!Usable(ep)) return false;
  *addressOut = ep->tableAddress;
  return true;
}

bool SmbiosSetTableAddress(void *entryPoint, UINT32 address) {
  auto *ep = static_cast<SmbiosEntryPoint *>(entryPoint);
  if (!Usable(ep)) return false;
  auto *bytes = reinterpret_cast<UINT8 *>(ep);
  ep->tableAddress = address;
  ep->intermediateChecksum = 0;
  ep->intermediateChecksum = static_cast<UINT8>(0 - SumOf(bytes + kIntermediateStart, kIntermediateBytes));
  ep->checksum = 0;
  ep->checksum = static_cast<UINT8>(0 - SumOf(bytes, ep->length));
  return true;
}
