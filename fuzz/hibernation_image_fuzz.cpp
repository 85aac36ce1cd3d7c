// A hibernation image from arbitrary bytes: its header's layout is checked against the
// first part's size, and an accepted image is read by its extents from a disk holding the
// input and decrypted into a buffer of exactly the first part's size. Nothing may be read
// or written outside that buffer, whatever the extents, ranges and preview say.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/firmware_refs.h"
#include "fuzz/fuzz_support.h"
#include "hibernate/hibernate.h"
#include "hibernate/image_reader.h"
#include "hibernate/resume_state.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr size_t kLargestFirstPart = 256 * 1024;
constexpr uint64_t kDiskBlocks = 1024;

simfw::SimDisk *gDisk = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = [] {
    simfw::Reset();
    gDisk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(3, 0x1F).End(), kDiskBlocks);
    ResumeState &state = HibernateState();
    gBS->HandleProtocol(gDisk->whole->handle, &EFI_DISK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&state.diskIo));
    gBS->HandleProtocol(gDisk->whole->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<void **>(&state.blockIo));
    return true;
  }();
  (void)started;
  FuzzedDataProvider in(data, size);
  std::vector<uint8_t> header = in.ConsumeBytes<uint8_t>(HIBERNATE_HEADER_SIZE);
  header.resize(HIBERNATE_HEADER_SIZE);
  HibernationImageHeader parsed;
  std::memcpy(&parsed, header.data(), sizeof parsed);
  ImageLayout layout;
  if (ImageLayoutFromHeader(&parsed, &layout) != EFI_SUCCESS) return 0;
  FuzzCheck(layout.size >= HIBERNATE_HEADER_SIZE && layout.restoreOffset + layout.restoreBytes <= layout.size);
  FuzzCheck(layout.cryptStart <= layout.cryptEnd && layout.cryptEnd <= layout.size);
  FuzzCheck(!layout.previewSize || layout.previewOffset + layout.previewSize <= layout.size);
  FuzzCheck(layout.cryptStart == layout.cryptEnd || layout.cryptStart >= HIBERNATE_HEADER_SIZE);
  if (layout.size > kLargestFirstPart) return 0;

  // The disk holds the rest of the input (often nothing); extents name places on it.
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  std::fill(gDisk->bytes.begin(), gDisk->bytes.end(), 0);
  std::copy_n(rest.begin(), std::min(rest.size(), gDisk->bytes.size()), gDisk->bytes.begin());

  std::unique_ptr<uint8_t[]> base(new uint8_t[layout.size]());
  std::memcpy(base.get(), header.data(), HIBERNATE_HEADER_SIZE);
  const UINT8 key[16] = {1, 2, 3};
  ImageReadResult result;
  (void)ReadHibernationImage(base.get(), layout, key, sizeof key, false, true, 0, &result);
  FuzzCheck(result.lockState >= kLockStateUnknown && result.lockState <= kLockStateAfterPreview);
  // Reads and decryption stay behind the header: the copy the hand-off is written into is
  // the header that was checked.
  FuzzCheck(std::memcmp(base.get(), header.data(), HIBERNATE_HEADER_SIZE) == 0);
  return 0;
}
