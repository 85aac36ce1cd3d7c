// CreateExtensionRecord over arbitrary Info.plist text, then library resolution over the one
// record. The text lies in a pool block exactly as long as it and its NUL, so ASan sees any
// read past it; freeing the record gives every tree node and pool block back.
#include <cstdint>
#include <cstring>

#include "firmware/memory.h"
#include "loader/extensions.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"

namespace {

size_t LivePoolRecords() {
  size_t n = 0;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) n += r->poolPointer != nullptr;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x40000) return 0;
  simfw::Reset();
  // The parser's node pool grows on first use and keeps its blocks: warm it up first.
  {
    char warm[] = "<plist><dict><key>OSBundleRequired</key><string>Root</string></dict></plist>";
    ExtensionRecord *record = nullptr;
    if (CreateExtensionRecord(warm, &record) != EFI_SUCCESS) __builtin_trap();
    ExtensionRecordFree(record);
  }
  const size_t pool = LivePoolRecords();
  const PlistPoolStats before = PlistGetPoolStats();
  auto *text = static_cast<CHAR8 *>(PoolAlloc(size + 1));
  if (!text) return 0;
  std::memcpy(text, data, size);
  text[size] = 0;
  ExtensionRecord *record = nullptr;
  const EFI_STATUS status = CreateExtensionRecord(text, &record);
  PoolFree(text);
  if (status == EFI_SUCCESS) {
    if (!record || !record->plist || record->state > kExtensionSelected) __builtin_trap();
    ExtensionListAppend(record);
    ResolveExtensionLibraries();
    if (record->state == kExtensionSelected) __builtin_trap();
    ExtensionRecordFree(record);
  } else if (record) {
    __builtin_trap();
  }
  // Only node blocks the parse added may stay.
  const PlistPoolStats after = PlistGetPoolStats();
  if (after.nodesInUse != before.nodesInUse || after.internedTexts != before.internedTexts) __builtin_trap();
  if (LivePoolRecords() != pool + (after.nodeBlocks - before.nodeBlocks)) __builtin_trap();
  return 0;
}
