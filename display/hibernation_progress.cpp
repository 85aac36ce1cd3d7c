// The resume progress bar: 19 rounded segments near the bottom of the screen, drawn
// straight into the frame buffer. Edge pixels blend with the background captured on the
// first drawing, so that redrawing (by the loader or later by the kernel) never blends twice.
#include "display/display_state.h"
#include "display/hibernation_display.h"
#include "firmware/physical.h"

namespace {

constexpr UINT32 kSegmentWidth = 7;
constexpr UINT32 kSegmentHeight = 16;
constexpr UINT32 kSegmentPitch = 10;  // 7 pixels and a 3-pixel gap
constexpr UINT32 kBarWidth = kProgressSegments * kSegmentPitch;
constexpr UINT32 kBarBottomMargin = 97;  // from the top row to the screen's bottom edge

constexpr UINT8 kGreyAhead = 92;
constexpr UINT8 kGreyCurrent = 174;
constexpr UINT8 kGreyDone = 230;

constexpr UINT8 kFull = 255;
constexpr UINT8 kSegmentMask[kSegmentHeight][kSegmentWidth] = {
    {0, 99, 216, 240, 216, 99, 0},       {81, 255, 255, 255, 255, 255, 81},   {174, 255, 255, 255, 255, 255, 174},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {174, 255, 255, 255, 255, 255, 174}, {84, 255, 255, 255, 255, 255, 84},
    {0, 102, 219, 243, 219, 102, 0},
};

constexpr UINTN CountPartial() {
  UINTN count = 0;
  for (const auto &row : kSegmentMask)
    for (UINT8 a : row) count += a != 0 && a != kFull;
  return count;
}
static_assert(CountPartial() == kProgressPartialPixels);

// Where the bar goes on the known frame buffer; false when it cannot be drawn there.
struct BarPlace {
  UINT8 *origin;  // the top-left pixel of segment 0
  UINT32 bytesPerRow;
  bool sixteenBit;
};

bool FindBarPlace(BarPlace *place) {
  const DisplayState &d = gDisplay;
  if (!FrameBufferDirectlyDrawable() || d.bitsPerPixel < 16 || d.width < kBarWidth || d.height < kBarBottomMargin)
    return false;
  place->sixteenBit = d.bitsPerPixel == 16;
  const UINT64 pixelBytes = place->sixteenBit ? 2 : 4;
  const UINT64 left = (d.width - kBarWidth) / 2;
  const UINT64 top = d.height - kBarBottomMargin;
  const UINT64 start = top * d.bytesPerRow + left * pixelBytes;
  const UINT64 end = (top + kSegmentHeight - 1) * d.bytesPerRow + (left + kBarWidth) * pixelBytes;
  if (d.bytesPerRow < d.width * pixelBytes || (d.frameBufferSize && end > d.frameBufferSize)) return false;
  place->origin = static_cast<UINT8 *>(PhysToPtr(d.frameBufferBase + start));
  place->bytesPerRow = d.bytesPerRow;
  return true;
}

UINT8 BackgroundByte(const UINT8 *pixel, bool sixteenBit) {
  if (!sixteenBit) return pixel[0];  // blue
  const UINT32 v = pixel[0] & 0x1F;
  return static_cast<UINT8>((v * 8) | (v / 4));
}

void PutGrey(UINT8 *pixel, UINT32 grey, bool sixteenBit) {
  if (sixteenBit) {
    const UINT32 v = grey / 8;
    const auto value = static_cast<UINT16>(v << 10 | v << 5 | v);
    __builtin_memcpy(pixel, &value, 2);
  } else {
    const UINT32 value = grey << 16 | grey << 8 | grey;
    __builtin_memcpy(pixel, &value, 4);
  }
}

// The background under the edge pixels comes from saved, or, with capture, from the
// screen, and is then kept in capture.
void DrawSegment(const BarPlace &place, UINT32 segment, UINT8 grey, const UINT8 *saved, UINT8 *capture) {
  const UINT32 pixelBytes = place.sixteenBit ? 2 : 4;
  UINTN next = 0;
  for (UINT32 row = 0; row < kSegmentHeight; ++row)
    for (UINT32 column = 0; column < kSegmentWidth; ++column) {
      const UINT8 a = kSegmentMask[row][column];
      if (!a) continue;
      UINT8 *pixel = place.origin + static_cast<UINTN>(row) * place.bytesPerRow +
                     (static_cast<UINTN>(segment) * kSegmentPitch + column) * pixelBytes;
      if (a == kFull) {
        PutGrey(pixel, grey, place.sixteenBit);
        continue;
      }
      if (capture) capture[next] = BackgroundByte(pixel, place.sixteenBit);
      const UINT32 background = capture ? capture[next] : saved[next];
      ++next;
      PutGrey(pixel, ((255u - a) * background + a * static_cast<UINT32>(grey)) / 255u, place.sixteenBit);
    }
}

}  // namespace

void DrawProgressBar(ProgressBarState *progressState) {
  BarPlace place;
  if (!progressState || !FindBarPlace(&place)) return;
  for (UINT32 segment = 0; segment < kProgressSegments; ++segment)
    DrawSegment(place, segment, segment == 0 ? kGreyCurrent : kGreyAhead, nullptr, progressState->saved[segment]);
}

void UpdateHibernationProgress(const ProgressBarState *progressState, UINT32 from, UINT32 to) {
  BarPlace place;
  if (!progressState || !FindBarPlace(&place)) return;
  const UINT32 last = to < kProgressSegments - 1 ? to : kProgressSegments - 1;
  for (UINT32 segment = from; segment <= last; ++segment)
    DrawSegment(place, segment, segment < to ? kGreyDone : kGreyCurrent, progressState->saved[segment], nullptr);
}
