// The preview picture of a hibernated system: run-length encoded rows of 0x00RRGGBB
// pixels, drawn in colour through the description's colour tables, or dimmed and blurred
// to grey. The description comes from disk: every row is checked before anything is drawn.
#include "display/hibernation_display.h"
#include "firmware/guards.h"

namespace {

constexpr UINT32 kRunLiteral = 0;  // kind byte: n literal pixels follow

UINT32 LoadLe32(const UINT8 *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

struct Preview {
  const UINT8 *bytes;
  UINT64 size;
  UINT32 imageCount, width, height;
  UINT64 RowTableEnd() const { return sizeof(PreviewHeader) + 4ull * imageCount * height; }
  UINT32 RowOffset(UINT32 image, UINT32 row) const {
    return LoadLe32(bytes + sizeof(PreviewHeader) + 4ull * (static_cast<UINT64>(image) * height + row));
  }
};

// Decodes one row into out (width pixels), or only checks it when out is null. False when
// the row's data leaves the description or its runs overfill the row.
bool DecodeRow(const Preview &preview, UINT32 image, UINT32 row, UINT32 *out) {
  UINT64 position = preview.RowOffset(image, row);
  const UINT32 width = preview.width;
  UINT32 filled = 0;
  while (filled < width) {
    if (position + 4 > preview.size) return false;
    const UINT32 control = LoadLe32(preview.bytes + position);
    position += 4;
    const UINT32 count = control & 0xFFFFFF;
    if (count > width - filled) return false;
    const UINT64 dataBytes = (control >> 24) == kRunLiteral ? 4ull * count : 4;
    if (position + dataBytes > preview.size) return false;
    if (out) {
      if ((control >> 24) == kRunLiteral) {
        __builtin_memcpy(out + filled, preview.bytes + position, 4ull * count);
      } else {
        const UINT32 pixel = LoadLe32(preview.bytes + position);
        for (UINT32 k = 0; k < count; ++k) out[filled + k] = pixel;
      }
    }
    position += dataBytes;
    filled += count;
  }
  return true;
}

struct FrameBuffer {
  UINT8 *base;
  UINT32 stride;  // bytes between rows: whole 32-bit pixels
  UINT32 *Row(UINT32 row) const { return reinterpret_cast<UINT32 *>(base + static_cast<UINTN>(row) * stride); }
};

UINT32 GreyPixel(UINT32 grey) { return grey << 16 | grey << 8 | grey; }

// The dimmed grey of a 0x00RRGGBB pixel: BT.709 luma mapped into about 103 to 179.
UINT32 DimmedGrey(UINT32 pixel) {
  const UINT32 luma = (((pixel >> 16) & 0xFF) * 13933 + ((pixel >> 8) & 0xFF) * 46871 + (pixel & 0xFF) * 4732) >> 16;
  return (luma * 19661 + 0x670000) >> 16;
}

[[nodiscard]] EFI_STATUS DrawColour(const Preview &preview, UINT32 image, const FrameBuffer &screen, UINT16 *ramps) {
  const UINT8 *tables = preview.bytes + preview.RowTableEnd();  // red, green, blue: 256 each
  if (ramps)
    for (UINT32 j = 0; j < kColourRampEntries; ++j)
      for (UINT32 channel = 0; channel < 3; ++channel)
        ramps[channel * kColourRampEntries + j] = static_cast<UINT16>(tables[channel * 256 + j * 255 / 1023] * 257);

  PoolPtr<UINT32> row = PoolPtr<UINT32>::Allocate(preview.width * sizeof(UINT32));
  if (!row) return EFI_SUCCESS;  // the picture is only a courtesy
  for (UINT32 y = 0; y < preview.height; ++y) {
    DecodeRow(preview, image, y, row.Get());
    UINT32 *target = screen.Row(y);
    for (UINT32 x = 0; x < preview.width; ++x) {
      const UINT32 p = row.Get()[x];
      target[x] = static_cast<UINT32>(tables[(p >> 16) & 0xFF]) << 16 |
                  static_cast<UINT32>(tables[256 + ((p >> 8) & 0xFF)]) << 8 | tables[512 + (p & 0xFF)];
    }
  }
  return EFI_SUCCESS;
}

// A 5 x 5 binomial blur (1 4 6 4 1 both ways) as four chained two-tap sums along each row
// and four more down each column. Missing neighbours left and above count as 0; right
// and below, the last column and row repeat. Output lags the walk by two rows and columns.
[[nodiscard]] EFI_STATUS DrawGrey(const Preview &preview, UINT32 image, const FrameBuffer &screen) {
  const UINT32 width = preview.width, height = preview.height;
  const UINTN columns = static_cast<UINTN>(width) + 2;
  PoolPtr<UINT32> row = PoolPtr<UINT32>::Allocate(width * sizeof(UINT32));
  PoolPtr<UINT16> sums = PoolPtr<UINT16>::Allocate(5 * columns * sizeof(UINT16));
  if (!row || !sums) return EFI_OUT_OF_RESOURCES;
  UINT16 *across = sums.Get();  // this walk row's horizontal sums
  UINT16 *above[4] = {across + columns, across + 2 * columns, across + 3 * columns, across + 4 * columns};
  for (UINTN i = 0; i < 4 * columns; ++i) above[0][i] = 0;

  for (UINT32 walkRow = 0; walkRow < height + 2; ++walkRow) {
    DecodeRow(preview, image, walkRow < height ? walkRow : height - 1, row.Get());
    UINT32 previous[4] = {0, 0, 0, 0};
    for (UINTN x = 0; x < columns; ++x) {
      UINT32 sum = DimmedGrey(row.Get()[x < width ? x : width - 1]);
      for (UINT32 &stage : previous) {
        const UINT32 next = sum + stage;
        stage = sum;
        sum = next;
      }
      across[x] = static_cast<UINT16>(sum);
    }
    for (UINTN x = 0; x < columns; ++x) {
      UINT32 sum = across[x];
      for (UINT16 *stage : above) {
        const UINT32 next = sum + stage[x];
        stage[x] = static_cast<UINT16>(sum);
        sum = next;
      }
      // The row's source pixels are all in across by now, so its buffer takes the result.
      if (x >= 2) row.Get()[x - 2] = GreyPixel((sum + 128) >> 8);
    }
    if (walkRow < 2) continue;
    UINT32 *target = screen.Row(walkRow - 2);
    for (UINT32 x = 0; x < width; ++x) target[x] = row.Get()[x];
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DrawPreview(const void *description, UINT32 previewSize, UINT32 imageIndex, void *frameBuffer,
                       UINT64 frameBufferSize, UINT32 width, UINT32 height, UINT32 bitsPerPixel, UINT32 bytesPerRow,
                       bool colourMode, UINT16 *colourTablesOut) {
  if (!description || !frameBuffer || previewSize < sizeof(PreviewHeader)) return EFI_INVALID_PARAMETER;
  PreviewHeader header;
  __builtin_memcpy(&header, description, sizeof header);
  if (imageIndex >= header.imageCount || bitsPerPixel != 32 || header.width != width || header.height != height ||
      header.bytesPerPixel != 4 || !width || !height)
    return EFI_INVALID_PARAMETER;
  const Preview preview = {static_cast<const UINT8 *>(description), previewSize, header.imageCount, width, height};
  const UINT64 tablesEnd = preview.RowTableEnd() + (colourMode ? kPreviewColourTablesSize : 0);
  if (tablesEnd > previewSize) return EFI_INVALID_PARAMETER;

  const FrameBuffer screen = {static_cast<UINT8 *>(frameBuffer), bytesPerRow / 4 * 4};
  const UINT64 lastRowEnd = static_cast<UINT64>(height - 1) * screen.stride + 4ull * width;
  if (screen.stride < 4ull * width || (frameBufferSize && lastRowEnd > frameBufferSize)) return EFI_INVALID_PARAMETER;

  for (UINT32 y = 0; y < height; ++y)
    if (!DecodeRow(preview, imageIndex, y, nullptr)) return EFI_INVALID_PARAMETER;
  return colourMode ? DrawColour(preview, imageIndex, screen, colourTablesOut) : DrawGrey(preview, imageIndex, screen);
}
