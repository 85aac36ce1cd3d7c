// The first part's layout as its header gives it. The header comes from disk: every part
// it names is checked to lie inside the first part before anything is read or copied.
#include "hibernate/image_reader.h"

namespace {

constexpr UINT64 kPageSize = 4096;
// The first part is loaded into memory below 4 GiB.
constexpr UINT64 kLargestFirstPart = 0xFFFFF000ULL;

bool Within(UINT64 offset, UINT64 length, UINT64 size) { return offset <= size && length <= size - offset; }

}  // namespace

const UINT8 kHibernationChainStart[kAesBlockSize] = {0xA3, 0x4F, 0x92, 0x1C, 0x6B, 0xD0, 0x37, 0xE5,
                                                     0x58, 0x0E, 0xC9, 0x74, 0x21, 0xBA, 0x86, 0x3D};

EFI_STATUS ImageLayoutFromHeader(const HibernationImageHeader *header, ImageLayout *layout) {
  *layout = {};
  const UINT64 size = header->imageSize;
  if (size < HIBERNATE_HEADER_SIZE || size > kLargestFirstPart) return EFI_VOLUME_CORRUPTED;
  const UINT64 extentBytes = header->extentListSize;
  if (extentBytes < sizeof(HibernationExtent) || extentBytes % sizeof(HibernationExtent) ||
      !Within(HIBERNATE_EXTENTS_OFFSET, extentBytes, size))
    return EFI_VOLUME_CORRUPTED;
  const UINT64 restoreOffset = HIBERNATE_EXTENTS_OFFSET + extentBytes;
  const UINT64 restoreBytes = static_cast<UINT64>(header->restorePageCount) * kPageSize;
  if (!Within(restoreOffset, restoreBytes, size) || header->restoreEntryOffset >= restoreBytes)
    return EFI_VOLUME_CORRUPTED;
  const UINT64 previewOffset = restoreOffset + restoreBytes;
  if (header->previewSize) {
    // The description's time word at byte 16 must be there too.
    if (!Within(previewOffset, header->previewSize, size) || !Within(header->previewOffset, 20, header->previewSize))
      return EFI_VOLUME_CORRUPTED;
    layout->previewOffset = previewOffset;
    layout->previewSize = header->previewSize;
    layout->descriptionOffset = previewOffset + header->previewOffset;
  }
  if (header->encryptStart) {
    const UINT64 end = HibernateJoin(header->encryptEnd);
    // Decrypting inside the header would garble the copy the hand-off is written into.
    if (header->encryptStart < HIBERNATE_HEADER_SIZE || end < header->encryptStart || end > size ||
        (end - header->encryptStart) % kAesBlockSize)
      return EFI_VOLUME_CORRUPTED;
    layout->cryptStart = header->encryptStart;
    layout->cryptEnd = end;
  }
  layout->size = size;
  layout->options = header->graphicsOptions;
  layout->partitionOffset = HibernateJoin(header->partitionOffset);
  layout->extentCount = extentBytes / sizeof(HibernationExtent);
  layout->restoreOffset = restoreOffset;
  layout->restoreBytes = restoreBytes;
  return EFI_SUCCESS;
}

UINT32 ScreenLockState(bool afterLogin, UINT32 previewTime, UINT32 now) {
  if (afterLogin) return kLockStateAfterLogin;
  if (!previewTime) return kLockStateUnknown;
  return now && now <= previewTime ? kLockStateBeforePreview : kLockStateAfterPreview;
}
