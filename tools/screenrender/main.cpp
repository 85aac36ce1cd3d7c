// screenrender: the screen the loader draws, rendered on the simulated firmware, for the
// QEMU screenshots to be compared with.
//   screenrender PICTURE WIDTH HEIGHT OUT.ppm [OPTION...]
//   screenrender --logo-file OUT       writes the configured logo's file (see below)
// PICTURE is boot-logo, failure-logo, panic-picture, configured-logo (the boot logo from
// the image file --logo-file writes, named "Boot Logo" in the configuration and scaled
// by the default factor), or hibernation-grey or
// hibernation-colour: the preview mkhibernate writes (options preview=WxH, image=N for the
// preview's image index, 0 or 1) under the progress bar at progress=N of 19 segments,
// or network-animation: the boot logo of a network boot once the animation below it has
// drawn frames=N frames (N from 1), a tenth of a second apart.
// The screen is WIDTH x HEIGHT in
// graphics mode; it starts black, as the firmware's text console leaves it. Each picture
// the loader copied to the screen goes to standard output as "picture X Y WIDTH HEIGHT":
// the firmware may draw its text over the loader's fills, never over a picture.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "display/hibernation_display.h"
#include "display/display_state.h"
#include "display/graphics.h"
#include "display/pictures.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"
#include "tools/lib/hibernation_image_writer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: screenrender boot-logo|configured-logo|failure-logo|panic-picture WIDTH HEIGHT OUT.ppm\n"
               "       screenrender hibernation-grey|hibernation-colour WIDTH HEIGHT OUT.ppm preview=WxH image=N "
               "progress=N\n"
               "       screenrender network-animation WIDTH HEIGHT OUT.ppm frames=N\n"
               "       screenrender --logo-file OUT\n");
  return 2;
}

// The configured logo: 800 x 640 pixels of rings on a see-through ground, the ground and
// the rings' rims partly see-through (the fourth byte weights the background), in the
// plain format the harness's decoder reads ("SIMG", width, height, pixels).
constexpr uint32_t kLogoWidth = 800, kLogoHeight = 640;
constexpr char kLogoPath[] = "dida-logo.simg";

simfw::Bytes LogoFile() {
  std::vector<uint32_t> pixels(size_t{kLogoWidth} * kLogoHeight);
  for (uint32_t y = 0; y < kLogoHeight; ++y)
    for (uint32_t x = 0; x < kLogoWidth; ++x) {
      const int dx = static_cast<int>(x) - 400, dy = static_cast<int>(y) - 320;
      const uint32_t ring = static_cast<uint32_t>(dx * dx + dy * dy) / 6400;  // rings 80 pixels wide at first
      const uint32_t weight = ring >= 16 ? 255 : ring % 2 ? 0x80 : 0;
      const uint32_t red = (x * 255 / kLogoWidth) & 0xFF, green = (y * 255 / kLogoHeight) & 0xFF;
      const uint32_t blue = ring * 16 & 0xFF;
      pixels[size_t{y} * kLogoWidth + x] = weight << 24 | red << 16 | green << 8 | blue;
    }
  return simfw::ImageFile("SIMG", kLogoWidth, kLogoHeight, pixels);
}

bool WriteBytes(const char *path, const simfw::Bytes &bytes) {
  FILE *out = std::fopen(path, "wb");
  if (!out) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

// The file on the boot volume and named in the configuration, as the scenario has them.
EFI_STATUS DrawConfiguredLogo() {
  simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 1).End());
  volume.AddFile(std::string("\\") + kLogoPath, LogoFile());
  void *interface = nullptr;
  EFI_STATUS status = gBS->HandleProtocol(volume.handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *root = nullptr;
  status = fs->OpenVolume(fs, &root);
  if (EFI_ERROR(status)) return status;
  FileSetBootVolume({root, nullptr});
  simfw::InstallImageDecoder("SIMG");
  std::string text = std::string("<plist><dict><key>Boot Logo</key><string>") + kLogoPath + "</string></dict></plist>";
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  status = PlistParse(buffer.data(), nullptr);
  if (EFI_ERROR(status)) return status;
  return DrawLogo(true);
}

struct HibernationOptions {
  uint32_t previewWidth = 0, previewHeight = 0, image = 0, progress = 0;
  uint32_t frames = 0;  // network-animation
};

bool ParseOptions(int count, char **words, HibernationOptions *o) {
  for (int i = 0; i < count; ++i) {
    const std::string word = words[i];
    unsigned a = 0, b = 0;
    char end = 0;
    if (std::sscanf(word.c_str(), "preview=%ux%u%c", &a, &b, &end) == 2) {
      o->previewWidth = a;
      o->previewHeight = b;
    } else if (std::sscanf(word.c_str(), "image=%u%c", &a, &end) == 1 && a <= 1) {
      o->image = a;
    } else if (std::sscanf(word.c_str(), "progress=%u%c", &a, &end) == 1 && a < kProgressSegments) {
      o->progress = a;
    } else if (std::sscanf(word.c_str(), "frames=%u%c", &a, &end) == 1 && a >= 1) {
      o->frames = a;
    } else {
      return false;
    }
  }
  return true;
}

// As the resume draws it: the preview once its bytes are decrypted, then the bar moved on.
EFI_STATUS DrawHibernation(bool colour, const HibernationOptions &o) {
  if (!o.previewWidth) return EFI_INVALID_PARAMETER;
  const hibimage::Bytes preview = hibimage::MakePreview(o.previewWidth, o.previewHeight, 0, colour);
  ProgressBarState state = {};
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), o.image, &state, colour, false, nullptr);
  UpdateHibernationProgress(&state, 0, o.progress);
  return EFI_SUCCESS;
}

// The logo starts the animation with its first frame; each period's tick draws the next.
EFI_STATUS DrawNetworkAnimation(uint32_t frames) {
  if (!frames) return EFI_INVALID_PARAMETER;
  BootModeUpdate(BOOT_MODE_NETWORK, 0);
  const EFI_STATUS status = DrawLogo(true);
  if (EFI_ERROR(status)) return status;
  constexpr uint64_t kFramePeriodNanoseconds = 100'000'000;
  for (uint32_t i = 1; i < frames; ++i) simfw::AdvanceClock(kFramePeriodNanoseconds);
  return EFI_SUCCESS;
}

EFI_STATUS Draw(const std::string &picture, const HibernationOptions &o) {
  if (picture == "boot-logo") return DrawLogo(true);
  if (picture == "failure-logo") return DrawLogo(false);
  if (picture == "panic-picture") return DrawPanicPicture();
  if (picture == "configured-logo") return DrawConfiguredLogo();
  if (picture == "hibernation-grey") return DrawHibernation(false, o);
  if (picture == "hibernation-colour") return DrawHibernation(true, o);
  if (picture == "network-animation") return DrawNetworkAnimation(o.frames);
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
  if (argc == 3 && std::string(argv[1]) == "--logo-file") return WriteBytes(argv[2], LogoFile()) ? 0 : 1;
  HibernationOptions options;
  if (argc < 5 || !ParseOptions(argc - 5, argv + 5, &options)) return Usage();
  const std::string picture = argv[1];
  const long width = std::strtol(argv[2], nullptr, 10), height = std::strtol(argv[3], nullptr, 10);
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return Usage();

  simfw::Reset();
  simfw::InstallConsoleControl(kConsoleModeText);
  if (EFI_ERROR(ConsoleInitialize())) {
    std::fprintf(stderr, "screenrender: the console cannot be initialised\n");
    return 1;
  }
  simfw::InstallGraphicsConfiguration();  // the harness's shim offers it on every boot
  simfw::SimScreen &screen =
      simfw::InstallGraphicsOutput({static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
  if (EFI_ERROR(InitializeGraphics())) {
    std::fprintf(stderr, "screenrender: no graphics\n");
    return 1;
  }
  screen.blits.clear();
  const EFI_STATUS status = Draw(picture, options);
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
