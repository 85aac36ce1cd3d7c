// Finding the x86-64 image in plain images, universal files of either byte order and
// kernel-cache containers, through memory files and volume files alike.
#include "tests/loader/macho_fixture.h"

namespace {

using namespace machotest;

// A table of files, with the outcome expected for each, drives SelectMachOSlice once through a
// memory file and once through a volume file. On success the function leaves the file positioned
// at the chosen image or container, which the test confirms by reading on from there; for an image
// it also reports offset and size. Both outputs start with a pattern that matches no expected
// answer, so a value written where none is due shows up, a stray zero included.
constexpr uint64_t kUntouched64 = 0x5555555555555555ULL;
constexpr uint32_t kUntouched32 = 0x55555555;

Bytes Arm64Image() {
  macho::Image image = SampleKernel();
  image.cpuType = CPU_TYPE_ARM64;
  image.cpuSubtype = CPU_SUBTYPE_ARM64_ALL;
  image.thread.reset();
  return Write(image);
}

// Universal headers are big-endian by standard, hence the default.
Bytes Universal(const std::vector<macho::Slice> &slices, macho::ByteOrder order = macho::ByteOrder::Big) {
  macho::Written written = macho::WriteUniversal(slices, order);
  EXPECT_TRUE(written.ok()) << written.error;
  return written.bytes;
}

struct SliceCase {
  const char *what;
  Bytes file;
  EFI_STATUS status;
  uint64_t offset;  // expected outputs on success
  uint32_t size;
  // Not the same as success: a container is accepted, yet has no slice to report and leaves both
  // outputs alone.
  bool fillsOutputs;
};

std::vector<SliceCase> SliceCases() {
  const Bytes kernel = Write(SampleKernel());
  const Bytes image32 = Write(SampleI386Image());
  // Slices start on 4 KiB boundaries, the first one at 0x1000.
  const uint32_t afterImage32 = PageRoundUp(0x1000 + image32.size());
  const Bytes arm64 = Arm64Image();
  const uint32_t kernelSize = kernel.size();
  Bytes container = {'c', 'o', 'm', 'p', 'l', 'z', 'v', 'n'};
  container.resize(400, 0xEE);
  Bytes zeroSizeEntry = Universal({{CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, kernel}});
  // The header takes 8 bytes, and the size is 12 bytes into the entry, after two CPU fields and
  // the offset.
  Store32(zeroSizeEntry, 8 + 12, 0);  // the size field, big-endian 0
  Bytes cutEntries = Universal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, image32}, {CPU_TYPE_X86_64, 3, kernel}});
  // Keeps the header, the whole i386 entry and 10 of the 20 bytes of the x86-64 one, so the file
  // ends inside the entry that is wanted.
  cutEntries.resize(8 + 20 + 10);
  Bytes plainShort = kernel;
  // A 64-bit Mach-O header has 32 bytes; the magic is still there, the rest is incomplete.
  plainShort.resize(20);
  return {
      {"plain x86-64 image", kernel, EFI_SUCCESS, 0, kernelSize, true},
      {"plain arm64 image", arm64, EFI_NOT_FOUND, 0, 0, false},
      {"plain 32-bit image", image32, EFI_NOT_FOUND, 0, 0, false},
      {"kernel-cache container", container, EFI_SUCCESS, 0, 0, false},
      {"universal, i386 then x86-64",
       Universal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, image32}, {CPU_TYPE_X86_64, 3, kernel}}), EFI_SUCCESS,
       afterImage32, kernelSize, true},
      {"universal stored little-endian",
       Universal(
           {{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, image32}, {CPU_TYPE_X86_64, 3, kernel}, {CPU_TYPE_ARM64, 0, arm64}},
           macho::ByteOrder::Little),
       EFI_SUCCESS, afterImage32, kernelSize, true},
      {"universal, first x86-64 entry wins", Universal({{CPU_TYPE_X86_64, 3, kernel}, {CPU_TYPE_X86_64, 3, arm64}}),
       EFI_SUCCESS, 0x1000, kernelSize, true},
      {"universal without x86-64",
       Universal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, image32}, {CPU_TYPE_ARM64, 0, arm64}}), EFI_NOT_FOUND, 0, 0,
       false},
      {"universal with an empty x86-64 entry", zeroSizeEntry, EFI_NOT_FOUND, 0, 0, false},
      {"universal cut inside its entries", cutEntries, EFI_DEVICE_ERROR, 0, 0, false},
      {"plain header cut short", plainShort, EFI_DEVICE_ERROR, 0, 0, false},
      {"file shorter than 8 bytes", Bytes{0xCF, 0xFA, 0xED, 0xFE, 7}, EFI_DEVICE_ERROR, 0, 0, false},
      {"empty file", Bytes{}, EFI_DEVICE_ERROR, 0, 0, false},
  };
}

class MachOSliceTest : public SimTest {};

TEST_F(MachOSliceTest, SelectsTheX86_64ImageOrSaysWhyNot) {
  for (const SliceCase &c : SliceCases()) {
    for (const bool onVolume : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (onVolume ? " (volume file)" : " (memory file)"));
      simfw::Reset();
      FileHandle file = onVolume ? VolumeFile(c.file) : MemoryFile(c.file);
      UINT64 offset = kUntouched64;
      UINT32 size = kUntouched32;
      ASSERT_EQ(SelectMachOSlice(&file, &offset, &size), c.status);
      if (c.fillsOutputs) {
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, c.size);
      } else {
        EXPECT_EQ(offset, kUntouched64);
        EXPECT_EQ(size, kUntouched32);
      }
      if (c.status == EFI_SUCCESS) {
        // The file is left where the image (or the container) begins.
        UINT8 next[4] = {};
        UINTN got = 0;
        // No seek comes first, since the position itself is under test; a seek to c.offset would
        // hide a wrong one.
        ASSERT_EQ(FileRead(&file, next, sizeof next, &got, false), EFI_SUCCESS);
        ASSERT_EQ(got, 4u);
        EXPECT_EQ(0, std::memcmp(next, c.file.data() + c.offset, 4));
      }
      FileClose(&file);
    }
  }
}

TEST_F(MachOSliceTest, OutputsAreOptional) {
  const Bytes file = Universal({{CPU_TYPE_X86_64, 3, Write(SampleKernel())}});
  FileHandle handle = MemoryFile(file);
  EXPECT_EQ(SelectMachOSlice(&handle, nullptr, nullptr), EFI_SUCCESS);
  // The position is set even when no output is wanted: 0x1000, where the first slice starts.
  EXPECT_EQ(handle.position, 0x1000u);
  FileClose(&handle);
}

}  // namespace
