// screenrender: the screen the loader draws, rendered on the simulated firmware, for the
// QEMU screenshots to be compared with.
//   screenrender PICTURE WIDTH HEIGHT OUT.ppm
// PICTURE is boot-logo, failure-logo or panic-picture. The screen is WIDTH x HEIGHT in
// graphics mode; it starts black, as the firmware's text console leaves it. Each picture
// the loader copied to the screen goes to standard output as "picture X Y WIDTH HEIGHT":
// the firmware may draw its text over the loader's fills, never over a picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/console_mode.h"
#include "display/display_state.h"
#include "display/graphics.h"
#include "display/pictures.h"
#include "tests/simfw/simfw.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: screenrender boot-logo|failure-logo|panic-picture WIDTH HEIGHT OUT.ppm\n");
  return 2;
}

EFI_STATUS Draw(const std::string &picture) {
  if (picture == "boot-logo") return DrawLogo(true);
  if (picture == "failure-logo") return DrawLogo(false);
  if (picture == "panic-picture") return DrawPanicPicture();
  return EFI_INVALID_PARAMETER;
}

bool WritePpm(const simfw::SimScreen &screen, const char *path) {
  FILE *out = std::fopen(path, "wb");
  if (!out) return false;
  const uint32_t width = screen.mode.width, height = screen.mode.height;
  std::fprintf(out, "P6\n%u %u\n255\n", width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t pixel = screen.Pixel(x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                    static_cast<unsigned char>(pixel)};
      std::fwrite(rgb, 1, 3, out);
    }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return Usage();
  const std::string picture = argv[1];
  const long width = std::strtol(argv[2], nullptr, 10), height = std::strtol(argv[3], nullptr, 10);
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return Usage();

  simfw::Reset();
  simfw::InstallConsoleControl(kConsoleModeText);
  if (EFI_ERROR(ConsoleInitialize())) {
    std::fprintf(stderr, "screenrender: the console cannot be initialised\n");
    return 1;
  }
  simfw::SimScreen &screen =
      simfw::InstallGraphicsOutput({static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
  if (EFI_ERROR(InitializeGraphics())) {
    std::fprintf(stderr, "screenrender: no graphics\n");
    return 1;
  }
  screen.blits.clear();
  const EFI_STATUS status = Draw(picture);
  if (status == EFI_INVALID_PARAMETER) return Usage();
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "screenrender: drawing %s failed (status 0x%08X)\n", picture.c_str(),
                 static_cast<unsigned>(status));
    return 1;
  }
  for (const simfw::BlitCall &blit : screen.blits)
    if (!EFI_ERROR(blit.status) && blit.operation == EfiBltBufferToVideo)
      std::printf("picture %u %u %u %u\n", static_cast<unsigned>(blit.destinationX),
                  static_cast<unsigned>(blit.destinationY), static_cast<unsigned>(blit.width),
                  static_cast<unsigned>(blit.height));
  if (!WritePpm(screen, argv[4])) {
    std::fprintf(stderr, "screenrender: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
