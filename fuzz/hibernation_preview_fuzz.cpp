// The hibernation preview over arbitrary descriptions. The description and the frame
// buffer are heap blocks of exactly their sizes, so ASan reports any access outside them;
// the padding at the end of every frame-buffer row must stay as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "display/hibernation_display.h"
#include "tests/simfw/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(1, 24);
  const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(1, 16);
  const uint32_t image = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  const bool colour = in.ConsumeBool();
  const bool plausible = in.ConsumeBool();
  std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  // Most inputs should get past the header to the rows.
  if (plausible && bytes.size() >= 16) {
    const uint32_t header[4] = {image + 1, width, height, 4};
    std::memcpy(bytes.data(), header, sizeof header);
  }
  std::unique_ptr<uint8_t[]> description(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(description.get(), bytes.data(), bytes.size());

  const uint32_t stride = width + 1;
  const size_t pixels = size_t{stride} * height;
  std::unique_ptr<uint32_t[]> frameBuffer(new uint32_t[pixels]);
  for (size_t k = 0; k < pixels; ++k) frameBuffer[k] = 0xA5A5A5A5;
  UINT16 ramps[3 * kColourRampEntries];
  (void)DrawPreview(description.get(), static_cast<UINT32>(bytes.size()), image, frameBuffer.get(), pixels * 4, width,
                    height, 32, stride * 4, colour, ramps);
  for (uint32_t row = 0; row < height; ++row)
    if (frameBuffer[size_t{row} * stride + width] != 0xA5A5A5A5) __builtin_trap();
  return 0;
}
