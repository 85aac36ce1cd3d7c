// Reading and decrypting the image's first part into memory, with the preview shown as
// soon as its bytes are in and the progress bar following the reads.
#pragma once
#include "crypto/aes.h"
#include "display/hibernation_display.h"
#include "hibernate/image_header.h"

constexpr UINT32 kLockStateUnknown = 1;
constexpr UINT32 kLockStateBeforePreview = 2;
constexpr UINT32 kLockStateAfterPreview = 3;
constexpr UINT32 kLockStateAfterLogin = 4;

// Where the parts of the first part lie, checked against its size once from the header.
struct ImageLayout {
  UINT64 size;  // S
  UINT64 extentCount;
  UINT64 restoreOffset;  // of the restore code in the first part
  UINT64 restoreBytes;
  UINT64 previewOffset;  // of the preview section; 0: none
  UINT64 previewSize;
  UINT64 descriptionOffset;     // of the preview description; 0: none
  UINT64 cryptStart, cryptEnd;  // equal: nothing is encrypted
  UINT32 options;               // HIBERNATE_OPTION_*
  UINT64 partitionOffset;       // for the asynchronous read's block numbers
};

// EFI_VOLUME_CORRUPTED unless every part the header names lies inside the first part, the
// restore code's entry inside its pages and the encrypted range after the header.
[[nodiscard]] EFI_STATUS ImageLayoutFromHeader(const HibernationImageHeader *header, ImageLayout *layout);

struct ImageReadResult {
  UINT8 chain[kAesBlockSize];  // after the last decrypted block
  ProgressBarState progress;
  INT32 restoreStatus;  // the graphics-restore status; -1 when none was reported
  UINT32 lockState;
};

// Reads the first part after its header into base (which holds the header already) and
// decrypts it with key. now is 0 when the time is not known; noGraphics keeps the preview
// off the screen.
[[nodiscard]] EFI_STATUS ReadHibernationImage(UINT8 *base, const ImageLayout &layout, const UINT8 *key, UINTN keyLength,
                                              bool afterLogin, bool noGraphics, UINT32 now, ImageReadResult *result);

// "IOScreenLockState" for a resume: after a login, or before or after the preview's time.
UINT32 ScreenLockState(bool afterLogin, UINT32 previewTime, UINT32 now);
// The kernel's CBC chaining value at the start of the encrypted range.
extern const UINT8 kHibernationChainStart[kAesBlockSize];
