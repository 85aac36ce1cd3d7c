// Shared set-up for the picture tests: a console in graphics mode over a simulated screen,
// the built-in pictures decoded as the reference, and region comparisons.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "display/builtin_pictures.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "firmware/guards.h"
#include "tests/display/display_fixture.h"

class PictureTest : public DisplayTest {
 protected:
  // A screen of width x height behind graphics output, the console in graphics mode and
  // the graphics initialised; UIScale 2 with highDensity.
  simfw::SimScreen &Start(uint32_t width, uint32_t height, bool highDensity = false,
                          uint32_t mode = kConsoleModeGraphics) {
    if (highDensity) SetPlatformVariable(u"UIScale", {2});
    simfw::InstallConsoleControl(mode);
    EXPECT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    simfw::SimScreen &screen = simfw::InstallGraphicsOutput({width, height});
    if (mode == kConsoleModeGraphics) EXPECT_EQ(InitializeGraphics(), EFI_SUCCESS);
    return screen;
  }

  static std::vector<uint32_t> Decoded(const BuiltInPicture &picture) {
    UINT32 *pixels = nullptr;
    EXPECT_EQ(DecodeBuiltInPicture(picture, &pixels), EFI_SUCCESS);
    if (!pixels) return {};
    PoolPtr<UINT32> owned(pixels);
    return std::vector<uint32_t>(pixels, pixels + static_cast<size_t>(picture.width) * picture.height * picture.frames);
  }

  // The first pixel (x, y) of the region that differs from pixels (colour bytes only), or
  // an empty text when the region shows them all.
  static std::string RegionDiffers(const simfw::SimScreen &screen, uint32_t x, uint32_t y, uint32_t width,
                                   uint32_t height, const uint32_t *pixels) {
    for (uint32_t row = 0; row < height; ++row)
      for (uint32_t column = 0; column < width; ++column) {
        const uint32_t want = pixels[static_cast<size_t>(row) * width + column] & 0xFFFFFF;
        const uint32_t got = screen.Pixel(x + column, y + row);
        if (got != want)
          return "pixel (" + std::to_string(x + column) + ", " + std::to_string(y + row) + ") is " +
                 std::to_string(got) + ", expected " + std::to_string(want);
      }
    return "";
  }
  // Counts the screen's pixels outside the rectangle that are not colour.
  static size_t OthersNot(const simfw::SimScreen &screen, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                          uint32_t colour) {
    size_t count = 0;
    for (uint32_t row = 0; row < screen.mode.height; ++row)
      for (uint32_t column = 0; column < screen.mode.width; ++column) {
        const bool inside = column >= x && column < x + width && row >= y && row < y + height;
        if (!inside && screen.Pixel(column, row) != colour) ++count;
      }
    return count;
  }
};
