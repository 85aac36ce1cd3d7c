// The console's screen: graphics output over a real frame buffer in host memory, or UGA
// draw alone (as on older firmware). Blits follow the published rules: the rectangle
// must lie on the screen, a zero width or height is refused.
#include <cstring>

#include "efi/protocols/graphics_output.h"
#include "efi/protocols/uga_draw.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// __builtin_ctz is undefined for 0, hence the separate answer for an empty mask.
uint32_t LowestBit(uint32_t mask) { return mask ? static_cast<uint32_t>(__builtin_ctz(mask)) : 0; }
uint32_t BitCount(uint32_t mask) { return static_cast<uint32_t>(__builtin_popcount(mask)); }

// Scales an 8-bit value to the mask's width and shifts it into place. For mask 0xF800, five bits
// from bit 11, 0xFF becomes 0x1F and then 0xF800. Wider channels are shifted up: ten bits turn
// 0xFF into 0x3FC. The mask's bits must be contiguous.
uint32_t PutChannel(uint8_t value, uint32_t mask) {
  const uint32_t bits = BitCount(mask);
  if (!bits) return 0;
  const uint32_t scaled = bits >= 8 ? static_cast<uint32_t>(value) << (bits - 8) : value >> (8 - bits);
  return (scaled << LowestBit(mask)) & mask;
}

// Reverses PutChannel, but bits lost in a narrow channel come back as zeros: 0xFF stored in five
// bits reads as 0xF8, so tests on such modes can't expect the exact colour.
uint8_t GetChannel(uint32_t native, uint32_t mask) {
  const uint32_t bits = BitCount(mask);
  if (!bits) return 0;
  const uint32_t value = (native & mask) >> LowestBit(mask);
  return static_cast<uint8_t>(bits >= 8 ? value >> (bits - 8) : value << (8 - bits));
}

// Blit pixels are bytes blue, green, red, reserved; the reserved byte is not stored.
uint32_t Blue(uint32_t p) { return p & 0xFF; }
uint32_t Green(uint32_t p) { return (p >> 8) & 0xFF; }
uint32_t Red(uint32_t p) { return (p >> 16) & 0xFF; }

}  // namespace

uint64_t SimScreen::FrameBufferBase() const {
  if (!exposed) return 0;
  // With aboveFourGiB the reported address is the host address plus 4 GiB, so it no longer points
  // at frameBuffer's data.
  return reinterpret_cast<uintptr_t>(frameBuffer.data()) + (mode.aboveFourGiB ? 1ull << 32 : 0);
}

// Returns 0x00RRGGBB whatever the mode's format, so tests can compare colours across formats.
// Coordinates are not checked here.
uint32_t SimScreen::Pixel(uint32_t x, uint32_t y) const {
  // Rows are stride pixels apart, not width: with a stride of 1024 and 4 bytes per pixel, (2, 1)
  // lies at 1026 * 4 = 4104.
  const size_t offset = (static_cast<size_t>(y) * stride + x) * bytesPerPixel;
  uint32_t native = 0;
  // Only bytesPerPixel bytes are copied, so native must start at 0 for the upper bytes of smaller
  // pixels to be defined.
  std::memcpy(&native, &frameBuffer[offset], bytesPerPixel);
  switch (mode.pixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      // Red is the lowest byte in this format, so red and blue trade places: native 0x332211
      // becomes 0x112233.
      return (native & 0xFF) << 16 | (native & 0xFF00) | ((native >> 16) & 0xFF);
    case PixelBitMask:
      return GetChannel(native, mode.redMask) << 16 | GetChannel(native, mode.greenMask) << 8 |
             GetChannel(native, mode.blueMask);
    default:
      return native & 0xFFFFFF;
  }
}

// Counterpart of Pixel, taking a blit pixel and storing it in the mode's format. It does not check
// the coordinates, so Blit calls Covers before the first Put.
void SimScreen::Put(uint32_t x, uint32_t y, uint32_t pixel) {
  uint32_t native;
  switch (mode.pixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      native = Red(pixel) | Green(pixel) << 8 | Blue(pixel) << 16;
      break;
    case PixelBitMask:
      native = PutChannel(static_cast<uint8_t>(Red(pixel)), mode.redMask) |
               PutChannel(static_cast<uint8_t>(Green(pixel)), mode.greenMask) |
               PutChannel(static_cast<uint8_t>(Blue(pixel)), mode.blueMask);
      break;
    default:
      native = pixel & 0xFFFFFF;
  }
  const size_t offset = (static_cast<size_t>(y) * stride + x) * bytesPerPixel;
  std::memcpy(&frameBuffer[offset], &native, bytesPerPixel);
}

// Compares by subtraction because x + w could wrap around for huge values. On an 800-pixel row, x
// = 790 accepts w = 10 and refuses 11.
bool SimScreen::Covers(UINTN x, UINTN y, UINTN w, UINTN h) const {
  return x <= mode.width && w <= mode.width - x && y <= mode.height && h <= mode.height - y;
}

// Serves both Blt and UgaBlt. Every call is appended to blits with its arguments and status,
// refused ones included.
EFI_STATUS SimScreen::Blit(uint32_t *buffer, uint32_t operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                           UINTN h, UINTN delta) {
  const bool readsBuffer = operation == EfiBltVideoFill || operation == EfiBltBufferToVideo;
  BlitCall call{operation, 0, sx, sy, dx, dy, w, h, delta, EFI_SUCCESS};
  if (readsBuffer && buffer) {
    // delta is the length of a buffer row in bytes, and 0 means rows of exactly w pixels. A delta
    // of 3200 gives a pitch of 800 pixels.
    const UINTN pitch = delta ? delta / 4 : w;
    call.firstPixel = operation == EfiBltVideoFill ? buffer[0] : buffer[sy * pitch + sx];
  }
  // Running the work in a lambda lets each early return land in call.status, so no path skips the
  // log entry below.
  call.status = [&]() -> EFI_STATUS {
    // A failure set by the test comes before argument checks and leaves the screen untouched.
    if (EFI_ERROR(failBlits)) return failBlits;
    if (operation >= EfiGraphicsOutputBltOperationMax || !w || !h) return EFI_INVALID_PARAMETER;
    if (operation != EfiBltVideoToVideo && !buffer) return EFI_INVALID_PARAMETER;
    const UINTN pitch = delta ? delta / 4 : w;
    switch (operation) {
      case EfiBltVideoFill:
        if (!Covers(dx, dy, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN row = 0; row < h; ++row)
          for (UINTN col = 0; col < w; ++col) Put(dx + col, dy + row, buffer[0]);
        return EFI_SUCCESS;
      case EfiBltVideoToBltBuffer:
        // The s coordinates are on the screen here and the d coordinates index the buffer, so only
        // the source can be checked; the buffer's size is unknown.
        if (!Covers(sx, sy, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN row = 0; row < h; ++row)
          for (UINTN col = 0; col < w; ++col) buffer[(dy + row) * pitch + dx + col] = Pixel(sx + col, sy + row);
        return EFI_SUCCESS;
      case EfiBltBufferToVideo:
        if (!Covers(dx, dy, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN row = 0; row < h; ++row)
          for (UINTN col = 0; col < w; ++col) Put(dx + col, dy + row, buffer[(sy + row) * pitch + sx + col]);
        return EFI_SUCCESS;
      // Video to video is the one operation left, as larger numbers were refused above.
      default: {
        if (!Covers(sx, sy, w, h) || !Covers(dx, dy, w, h)) return EFI_INVALID_PARAMETER;
        // The source is read completely before the first write. Copying directly would corrupt
        // overlapping rectangles, as when scrolling down by one row, where row 1 would be
        // overwritten before it was read.
        std::vector<uint32_t> copy(w * h);
        for (UINTN row = 0; row < h; ++row)
          for (UINTN col = 0; col < w; ++col) copy[row * w + col] = Pixel(sx + col, sy + row);
        for (UINTN row = 0; row < h; ++row)
          for (UINTN col = 0; col < w; ++col) Put(dx + col, dy + row, copy[row * w + col]);
        return EFI_SUCCESS;
      }
    }
  }();
  blits.push_back(call);
  return call.status;
}

namespace {

// protocol comes first for the cast in AsOutput. The protocol points to mode and mode points to
// info, all within this record, so it must stay at one address once filled in.
struct GraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  SimScreen screen;
};

GraphicsOutput *AsOutput(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return reinterpret_cast<GraphicsOutput *>(self); }

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  if (!size || !info) return EFI_INVALID_PARAMETER;
  if (number != 0) return EFI_INVALID_PARAMETER;
  void *copy = nullptr;
  // The caller receives its own pool copy and has to free it; handing out &info would give it
  // memory the pool did not allocate.
  const EFI_STATUS status = detail::AllocatePool(EfiBootServicesData, sizeof **info, &copy);
  if (EFI_ERROR(status)) return status;
  std::memcpy(copy, &AsOutput(self)->info, sizeof **info);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(copy);
  *size = sizeof **info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32 number) {
  // Mode 0 is the only one, matching the MaxMode of 1 set at installation, and it is already
  // active.
  return number == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w,
                      UINTN h, UINTN delta) {
  return AsOutput(self)->screen.Blit(reinterpret_cast<uint32_t *>(buffer), operation, sx, sy, dx, dy, w, h, delta);
}

struct UgaDraw {
  EFI_UGA_DRAW_PROTOCOL protocol;
  SimScreen screen;
};

UgaDraw *AsUga(EFI_UGA_DRAW_PROTOCOL *self) { return reinterpret_cast<UgaDraw *>(self); }

EFI_STATUS EFIAPI UgaGetMode(EFI_UGA_DRAW_PROTOCOL *self, UINT32 *width, UINT32 *height, UINT32 *depth,
                             UINT32 *refresh) {
  if (!width || !height || !depth || !refresh) return EFI_INVALID_PARAMETER;
  const SimScreen &screen = AsUga(self)->screen;
  *width = screen.mode.width;
  *height = screen.mode.height;
  *depth = 32;
  *refresh = 60;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UgaSetMode(EFI_UGA_DRAW_PROTOCOL *self, UINT32 width, UINT32 height, UINT32 depth, UINT32) {
  const SimScreen &screen = AsUga(self)->screen;
  // Only the current resolution at depth 32 is accepted, and the refresh rate is ignored.
  return width == screen.mode.width && height == screen.mode.height && depth == 32 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UgaBlt(EFI_UGA_DRAW_PROTOCOL *self, EFI_UGA_PIXEL *buffer, EFI_UGA_BLT_OPERATION operation, UINTN sx,
                         UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h, UINTN delta) {
  // UGA numbers its operations and orders its pixel bytes as graphics output does, so the values
  // pass through unchanged.
  return AsUga(self)->screen.Blit(reinterpret_cast<uint32_t *>(buffer), operation, sx, sy, dx, dy, w, h, delta);
}

uint32_t BytesPerPixel(const ScreenMode &mode) {
  if (mode.pixelFormat != PixelBitMask) return 4;
  const uint32_t all = mode.redMask | mode.greenMask | mode.blueMask | mode.reservedMask;
  // The highest bit used by any mask decides the size: 5-6-5 masks reach bit 15, giving 16 bits
  // and 2 bytes. __builtin_clz is undefined for 0, so a mode with no masks counts as 8 bits.
  const uint32_t bits = all ? 32 - static_cast<uint32_t>(__builtin_clz(all)) : 8;
  return (bits + 7) / 8;
}

void SetUpScreen(SimScreen &screen, const ScreenMode &mode, bool exposed) {
  screen.mode = mode;
  screen.stride = mode.pixelsPerScanLine ? mode.pixelsPerScanLine : mode.width;
  screen.bytesPerPixel = BytesPerPixel(mode);
  screen.exposed = exposed;
  // Zero-filled, so the screen starts black. The padding at the end of each row is included: a
  // stride of 832 with 600 rows of 4 bytes takes 1,996,800 bytes. It needs the stride and pixel
  // size set above.
  screen.frameBuffer.assign(static_cast<size_t>(screen.stride) * mode.height * screen.bytesPerPixel, 0);
}

// LeaveBootServices clears this handle, so screens have to be installed before that.
EFI_HANDLE ConsoleHandle() { return detail::S().systemTable.ConsoleOutHandle; }

}  // namespace

SimScreen &InstallGraphicsOutput(const ScreenMode &mode) {
  auto output = std::make_unique<GraphicsOutput>();
  SimScreen &screen = output->screen;
  // A PixelBltOnly screen still has a frame buffer for Blit and Pixel, but its base and size are
  // reported as 0.
  SetUpScreen(screen, mode, mode.pixelFormat != PixelBltOnly);
  output->info = {};
  output->info.HorizontalResolution = mode.width;
  output->info.VerticalResolution = mode.height;
  output->info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(mode.pixelFormat);
  output->info.PixelInformation = {mode.redMask, mode.greenMask, mode.blueMask, mode.reservedMask};
  output->info.PixelsPerScanLine = screen.stride;
  output->mode = {};
  output->mode.MaxMode = 1;
  output->mode.Info = &output->info;
  output->mode.SizeOfInfo = sizeof output->info;
  // Reads the address of the allocated pixels, so SetUpScreen must have run; reallocating
  // frameBuffer later would leave this value stale.
  output->mode.FrameBufferBase = screen.FrameBufferBase();
  output->mode.FrameBufferSize = screen.exposed ? screen.frameBuffer.size() : 0;
  output->protocol = {QueryMode, SetMode, Blt, &output->mode};
  // Ownership passes to Keep while the record stays where it is on the heap, so the pointers set
  // above and the returned reference remain valid.
  GraphicsOutput *kept = Keep(std::move(output));
  InstallProtocol(ConsoleHandle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &kept->protocol);
  return kept->screen;
}

SimScreen &InstallUgaDraw(uint32_t width, uint32_t height) {
  auto uga = std::make_unique<UgaDraw>();
  ScreenMode mode;
  mode.width = width;
  mode.height = height;
  // UGA has no way to report a frame buffer, so the screen is never exposed and is reached through
  // blits alone.
  SetUpScreen(uga->screen, mode, false);
  uga->protocol = {UgaGetMode, UgaSetMode, UgaBlt};
  UgaDraw *kept = Keep(std::move(uga));
  InstallProtocol(ConsoleHandle(), EFI_UGA_DRAW_PROTOCOL_GUID, &kept->protocol);
  return kept->screen;
}

}  // namespace simfw
