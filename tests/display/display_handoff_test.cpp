// The display as the kernel receives it: the record's video block and flag, and the
// failure logo in "FailedCLUT" and "FailedImage".
#include <cstring>
#include <memory>

#include "state/boot_mode.h"
#include "display/pictures.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "handoff/chosen.h"
#include "devicetree/device_tree.h"
#include "decompress/decompress.h"
#include "tests/display/picture_fixture.h"

namespace {

// Prepares what publishing relies on: a device tree with a memory-map node and a first kernel
// memory block. Tests then read the published records back through the tree, as a consumer of the
// tree would.
class DisplayHandoffTest : public PictureTest {
 protected:
  void SetUp() override {
    PictureTest::SetUp();
    // The tree must exist before the memory-map node can be created in it, and the node must be
    // registered before anything is published.
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    ChosenSetMemoryMapNode(DeviceTreeFindNode("/chosen/memory-map", true));
    UINT64 size = 0x1000, address = 0xFFFFFF8000200000ull;
    ASSERT_NE(KernelMemoryAlloc(&size, &address), 0u) << "the kernel's first block";
    args = std::make_unique<BootArgs>();
    std::memset(args.get(), 0, sizeof *args);
  }
  // The memory-map entry's bytes, or empty when it is missing.
  static std::vector<uint8_t> Entry(const char *name) {
    UINT32 length = 0;
    // An entry is two 32-bit words, the physical address and the byte count. Any other length is
    // treated as missing, so the size checks in the tests fail cleanly.
    const auto *words = static_cast<const uint32_t *>(
        DeviceTreeGetProperty(DeviceTreeFindNode("/chosen/memory-map", false), name, &length));
    if (!words || length != 8) return {};
    const auto *bytes = static_cast<const uint8_t *>(PhysToPtr(words[0]));
    return std::vector<uint8_t>(bytes, bytes + words[1]);
  }
  std::unique_ptr<BootArgs> args;
};

TEST_F(DisplayHandoffTest, TheKernelGetsTheVideoBlockAndTheFailureLogo) {
  for (bool highDensity : {false, true}) {
    SCOPED_TRACE(highDensity ? "high density" : "normal density");
    // Already run once by the test framework; repeated so that each density starts with a fresh
    // tree and a zeroed record.
    SetUp();
    simfw::SimScreen &screen = Start(1024, 768, highDensity);
    // A flag set beforehand shows that publishing adds to the flags: high density gives 1 | 2 = 3,
    // normal density leaves 1.
    args->flags = 1;
    ASSERT_EQ(PublishDisplayHandoff(args.get()), EFI_SUCCESS);

    // The record's address field is compared with the low 32 bits of the frame buffer's base.
    EXPECT_EQ(args->video.baseAddress, static_cast<uint32_t>(screen.FrameBufferBase()));
    EXPECT_EQ(args->video.displayMode, 1u) << "graphics";
    // 1024 pixels of 4 bytes each.
    EXPECT_EQ(args->video.bytesPerRow, 4096u);
    EXPECT_EQ(args->video.width, 1024u);
    EXPECT_EQ(args->video.height, 768u);
    EXPECT_EQ(args->video.bitsPerPixel, 32u);
    EXPECT_EQ(args->flags, highDensity ? 3 : 1);

    const BuiltInPicture &logo = BuiltInLogo(false, highDensity);
    const std::vector<uint8_t> colours = Entry("FailedCLUT");
    ASSERT_EQ(colours.size(), 768u);
    EXPECT_EQ(std::memcmp(colours.data(), logo.colourTable, 768), 0);

    const std::vector<uint8_t> image = Entry("FailedImage");
    // The image entry is a 32-byte header followed by the logo's data, still packed.
    ASSERT_EQ(image.size(), logo.packedSize + 32);
    uint32_t header[8];
    std::memcpy(header, image.data(), 32);
    const uint32_t side = highDensity ? 200 : 100;
    EXPECT_EQ(header[0], side);
    EXPECT_EQ(header[1], side);
    EXPECT_EQ(header[2], 0u);
    // What the kernel does with it: unpack the LZSS indices to the logo.
    std::vector<uint8_t> indices(side * side);
    UINT32 produced = 0;
    ASSERT_EQ(DecompressLzss(image.data() + 32, logo.packedSize, indices.data(), side * side, &produced), EFI_SUCCESS);
    EXPECT_EQ(produced, side * side);
    const std::vector<uint32_t> pixels = Decoded(logo);
    // A sample is enough: for the 100-pixel logo the step of 97 visits 104 of the 10000 pixels and
    // moves three columns to the left from row to row.
    for (size_t k = 0; k < indices.size(); k += 97) {
      // Uses the published table and the published indices together, so a mismatch between the two
      // records shows up here. Entries run red, green, blue, while a pixel has blue in its lowest
      // byte.
      const uint8_t *entry = &colours[3 * indices[k]];
      ASSERT_EQ(pixels[k], uint32_t{entry[2]} | uint32_t{entry[1]} << 8 | uint32_t{entry[0]} << 16) << k;
    }
  }
}

TEST_F(DisplayHandoffTest, WithoutAFrameBufferTheVideoBlockIsEmpty) {
  simfw::InstallConsoleControl(kConsoleModeText);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  // Filled with a non-zero pattern so that the zeros below must have been written by the call and
  // are not left from set-up.
  std::memset(&args->video, 0xAA, sizeof args->video);
  ASSERT_EQ(PublishDisplayHandoff(args.get()), EFI_SUCCESS);
  EXPECT_EQ(args->video.baseAddress, 0u);
  EXPECT_EQ(args->video.displayMode, 2u) << "text";
  EXPECT_EQ(args->video.bytesPerRow, 0u);
  EXPECT_EQ(args->video.width, 0u);
  EXPECT_EQ(args->video.height, 0u);
  EXPECT_EQ(args->video.bitsPerPixel, 0u);
  EXPECT_EQ(Entry("FailedImage").size(), BuiltInLogo(false, false).packedSize + 32) << "handed over all the same";
}

TEST_F(DisplayHandoffTest, FailuresToSetTheRecordsAsideAreReported) {
  Start(1024, 768);
  // The number is how many allocations succeed before one fails, so the two rounds hit the first
  // and the second allocation that publishing makes.
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    simfw::FailAllocationsAfter(allowed);
    EXPECT_EQ(PublishDisplayHandoff(args.get()), EFI_OUT_OF_RESOURCES);
    simfw::FailAllocationsAfter(-1);
  }
  // Without a registered node there is nowhere to enter the records. Memory is available again by
  // now, so the different status comes from the missing node.
  ChosenSetMemoryMapNode(nullptr);
  EXPECT_EQ(PublishDisplayHandoff(args.get()), EFI_NOT_READY) << "after the tree is flattened";
}

}  // namespace
