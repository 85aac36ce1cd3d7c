// The read loop: one disk read of up to 1 MiB at a time (in flight while earlier bytes are
// decrypted, when the platform reads asynchronously), decryption in pieces of up to
// 128 KiB, and reads that stop at the preview's end so that it shows before the rest.
#include "crypto/wipe.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "hibernate/image_reader.h"
#include "hibernate/resume_state.h"

namespace {

// It also goes into the divisor in Complete, so changing it shifts the progress bar as well.
constexpr UINT64 kLargestRead = 1024 * 1024;
// A small piece lets Run come back soon to poll a read and start the next one.
constexpr UINT64 kLargestDecryption = 128 * 1024;
constexpr UINT32 kProgressSteps = 19;

// Three cursors move through the first part. At the top of each pass destination + remaining
// equals layout.size, and cryptPoint marks where decryption goes on. An outstanding chunk enters
// the counters only in Complete.
struct ReadLoop {
  UINT8 *base;
  const ImageLayout &layout;
  bool afterLogin, noGraphics;
  UINT32 now;
  ImageReadResult *result;

  ResumeState &disk = HibernateState();
  UINT32 options = 0;
  UINT64 remaining = 0;  // bytes still to read
  UINTN extentIndex = 0;
  UINT64 extentPosition = 0, extentLeft = 0;
  UINT64 destination = HIBERNATE_HEADER_SIZE;  // offset in the first part
  UINT64 totalRead = 0;
  UINT64 previewEnd = 0;  // 0: no preview
  bool previewPending = false;
  bool inFlight = false;
  UINT64 chunk = 0;
  UINT32 progress = 0, drawnProgress = 0;
  bool displayStarted = false;
  UINT64 cryptPoint = 0;
  AesKeySchedule schedule = {};

  // A reported size of 0 becomes 1, because callers divide by the result.
  UINT32 BlockSize() const { return disk.blockIo->Media->BlockSize ? disk.blockIo->Media->BlockSize : 1; }
  // The list starts at 480, so entries 0 and 1 end exactly at the header's 512 bytes. Later
  // entries can be used only once the loop has read them into base.
  const HibernationExtent &Extent(UINTN i) const {
    return reinterpret_cast<const HibernationExtent *>(base + HIBERNATE_EXTENTS_OFFSET)[i];
  }
  ProgressBarState *ProgressState() { return options & HIBERNATE_OPTION_PROGRESS ? &result->progress : nullptr; }

  [[nodiscard]] EFI_STATUS Prepare(const UINT8 *key, UINTN keyLength) {
    // Must come before StartDisplay, which takes the progress and colour choices from options.
    options = layout.options;
    remaining = layout.size - HIBERNATE_HEADER_SIZE;
    const HibernationExtent &first = Extent(0);
    // The header is already in memory and is skipped inside the first extent, so that extent has
    // to cover it; otherwise the subtraction below would wrap.
    if (first.length < HIBERNATE_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;
    extentPosition = first.diskOffset + HIBERNATE_HEADER_SIZE;
    extentLeft = first.length - HIBERNATE_HEADER_SIZE;
    if (layout.previewSize) {
      const UINT64 bs = BlockSize();
      const UINT64 afterHeader = layout.previewOffset + layout.previewSize - HIBERNATE_HEADER_SIZE;
      // Rounded up to whole blocks so that the read ending here suits the asynchronous path. With
      // 512-byte blocks and a preview ending at 5000, 4488 bytes become 4608 and previewEnd is
      // 5120.
      previewEnd = HIBERNATE_HEADER_SIZE + (afterHeader + bs - 1) / bs * bs;
      previewPending = true;
    } else {
      StartDisplay(nullptr, 0, 1);
    }
    MemCopy(result->chain, kHibernationChainStart, sizeof result->chain);
    cryptPoint = layout.cryptStart;
    // An empty range needs no key, so a null key is an error only past this point.
    if (layout.cryptStart == layout.cryptEnd) return EFI_SUCCESS;
    if (!key) return EFI_SECURITY_VIOLATION;
    const EFI_TPL tpl = RaiseForCrypto();
    const UINT32 failed = AesExpandDecryptKey(key, static_cast<UINT32>(keyLength), &schedule);
    RestoreAfterCrypto(tpl);
    return failed ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  }

  // Without the asynchronous read nothing else needs the processor during the AES work.
  EFI_TPL RaiseForCrypto() const { return disk.asyncRead ? 0 : gBS->RaiseTPL(TPL_HIGH_LEVEL); }
  // Takes the value RaiseForCrypto returned; with asynchronous reads that is a placeholder 0 and
  // is ignored.
  void RestoreAfterCrypto(EFI_TPL tpl) const {
    if (!disk.asyncRead) gBS->RestoreTPL(tpl);
  }

  void StartDisplay(const void *description, UINT32 descriptionSize, UINT32 mode) {
    ShowHibernationDisplay(description, descriptionSize, mode, ProgressState(), options & HIBERNATE_OPTION_COLOUR,
                           afterLogin, &result->restoreStatus);
    displayStarted = true;
  }

  // a: a read that has finished moves everything on.
  [[nodiscard]] EFI_STATUS Complete() {
    if (!inFlight) return EFI_SUCCESS;
    if (disk.asyncRead) {
      const EFI_STATUS status = disk.asyncRead->PollRead(disk.asyncRead);
      // Still reading: nothing moves, and Run can decrypt earlier bytes before it polls again.
      if (status == EFI_NOT_READY) return EFI_SUCCESS;
      if (EFI_ERROR(status)) return status;
    }
    inFlight = false;
    remaining -= chunk;
    extentLeft -= chunk;
    extentPosition += chunk;
    destination += chunk;
    totalRead += chunk;
    // The extra 1 MiB in the divisor keeps the value below 19. For a 7 MiB first part, 4 MiB read
    // gives 4 * 19 / 8 = 9.
    if (!previewPending) progress = static_cast<UINT32>(totalRead * kProgressSteps / (layout.size + kLargestRead));
    return EFI_SUCCESS;
  }

  // b: the next read, within the current extent, up to the preview's end and 1 MiB.
  [[nodiscard]] EFI_STATUS Start() {
    if (inFlight || remaining == 0) return EFI_SUCCESS;
    // A loop rather than a single step, so that zero-length extents are passed over.
    while (extentLeft == 0) {
      if (++extentIndex >= layout.extentCount) return EFI_END_OF_MEDIA;
      extentPosition = Extent(extentIndex).diskOffset;
      extentLeft = Extent(extentIndex).length;
    }
    chunk = remaining < extentLeft ? remaining : extentLeft;
    // With destination 512 and previewEnd 5120 the read is cut to 4608 bytes, so nothing behind
    // the preview delays it.
    if (previewEnd && destination < previewEnd && chunk > previewEnd - destination) chunk = previewEnd - destination;
    if (chunk > kLargestRead) chunk = kLargestRead;
    const UINT32 mediaId = disk.blockIo->Media->MediaId;
    if (!disk.asyncRead) {
      const EFI_STATUS status =
          disk.diskIo->ReadDisk(disk.diskIo, mediaId, extentPosition, static_cast<UINTN>(chunk), base + destination);
      if (EFI_ERROR(status)) return status;
      // The data is already here, but the flag stays set so that Complete does the counting on the
      // next pass, as for an asynchronous read.
      inFlight = true;
      return EFI_SUCCESS;
    }
    const UINT64 bs = BlockSize();
    // The asynchronous read counts blocks from the start of the disk, so the partition's offset is
    // added; the ReadDisk path uses the extent's offset as it is.
    const UINT64 position = layout.partitionOffset + extentPosition;
    if (position % bs || chunk % bs) return EFI_BAD_BUFFER_SIZE;
    const EFI_STATUS status = disk.asyncRead->StartRead(disk.asyncRead, mediaId, position / bs,
                                                        static_cast<UINTN>(chunk), base + destination);
    if (EFI_ERROR(status)) return status;
    inFlight = true;
    return EFI_SUCCESS;
  }

  // c: the bar follows the progress value.
  void DrawProgress() {
    if (!ProgressState() || progress == drawnProgress) return;
    UpdateHibernationProgress(ProgressState(), drawnProgress, progress);
    drawnProgress = progress;
  }

  bool DecryptionDone() const { return cryptPoint >= layout.cryptEnd; }

  // d and e: one piece of decryption, then the preview once its bytes are plain.
  void DecryptPiece() {
    // The second test also keeps the unsigned subtraction below from wrapping while the encrypted
    // range has not been reached.
    if (DecryptionDone() || destination <= cryptPoint) return;
    UINT64 upTo = destination < layout.cryptEnd ? destination : layout.cryptEnd;
    UINT64 length = upTo - cryptPoint;
    if (length > kLargestDecryption) length = kLargestDecryption;
    // A partial AES block waits for more data. From cryptPoint 520 to destination 5120 there are
    // 4600 bytes: 4592 are decrypted and 8 wait.
    length -= length % kAesBlockSize;
    if (length == 0) return;
    const EFI_TPL tpl = RaiseForCrypto();
    // Decrypts in place. The pieces share one chain block, so they must run in ascending order
    // without gaps.
    AesCbcDecrypt(base + cryptPoint, base + cryptPoint, static_cast<UINTN>(length), result->chain, &schedule);
    RestoreAfterCrypto(tpl);
    cryptPoint += length;
    if (previewPending && cryptPoint >= previewEnd) ShowPreview();
  }

  void ShowPreview() {
    previewPending = false;
    // Set before the graphics test, so the caller gets the lock state even when nothing is drawn.
    result->lockState = ScreenLockState(afterLogin, PreviewTime(base, layout), now);
    if (noGraphics) return;
    const UINT32 mode = result->lockState == kLockStateUnknown || result->lockState == kLockStateBeforePreview ? 0 : 1;
    StartDisplay(base + layout.descriptionOffset,
                 static_cast<UINT32>(layout.previewOffset + layout.previewSize - layout.descriptionOffset), mode);
  }

  // ImageLayoutFromHeader has checked that 20 bytes fit, which covers this word at 16 to 19. It is
  // copied because its address may be unaligned. A 0 makes ScreenLockState answer unknown unless
  // the user has logged in.
  static UINT32 PreviewTime(const UINT8 *base, const ImageLayout &layout) {
    if (!layout.descriptionOffset) return 0;
    UINT32 time;
    MemCopy(&time, base + layout.descriptionOffset + 16, sizeof time);
    return time;
  }

  [[nodiscard]] EFI_STATUS Run() {
    // Reading can end well before decryption, which advances at most 128 KiB a pass, so all three
    // conditions are needed. Start comes before DecryptPiece so that an asynchronous read is under
    // way during the AES work.
    while (remaining || inFlight || !DecryptionDone()) {
      EFI_STATUS status = Complete();
      if (EFI_ERROR(status)) return status;
      status = Start();
      if (EFI_ERROR(status)) return status;
      DrawProgress();
      DecryptPiece();
    }
    // Without an encrypted range DecryptPiece returns at once and the preview is still pending
    // here; its time word is in memory by now and settles the lock state.
    if (previewPending) result->lockState = ScreenLockState(afterLogin, PreviewTime(base, layout), now);
    return EFI_SUCCESS;
  }
};

}  // namespace

// base must already hold the header and have room for layout.size bytes, since reading starts at
// offset 512.
EFI_STATUS ReadHibernationImage(UINT8 *base, const ImageLayout &layout, const UINT8 *key, UINTN keyLength,
                                bool afterLogin, bool noGraphics, UINT32 now, ImageReadResult *result) {
  *result = {};
  // Stays -1 if the display is never started, as only StartDisplay hands out this field's address.
  result->restoreStatus = -1;
  result->lockState = ScreenLockState(afterLogin, 0, now);
  // Initialised by position: these six values must match the order of ReadLoop's first members.
  ReadLoop loop{base, layout, afterLogin, noGraphics, now, result};
  // Registered before Prepare expands the key, so every return below wipes the schedule.
  ScopeExit wipeSchedule([&] { SecureWipe(&loop.schedule, sizeof loop.schedule); });
  const EFI_STATUS status = loop.Prepare(key, keyLength);
  if (EFI_ERROR(status)) return status;
  return loop.Run();
}
