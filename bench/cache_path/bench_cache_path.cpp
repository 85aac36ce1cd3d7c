// The loader's whole kernel-cache path on the simulated firmware: LoadKernelCache from the
// file on a volume to the placed segments, for a cache of realistic size in both codecs.
// Its limit is what no loader can beat by much: copying the packed bytes once, decoding
// them at LZ4's speed and copying the unpacked bytes once into place. The breakdown times
// the same steps the loader takes, one by one, so the next thing to speed up is visible.
//
// Usage: dida_bench_cache CACHE.lzvn CACHE.lzss (both made by mkcache from one image).
#include <cpuid.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_repeat.h"
#include "boot/boot_options.h"
#include "boot/boot_options_steps.h"
#include "arch/cpu_features.h"
#include "arch/cpu_features_testing.h"
#include "firmware/file.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "decompress/decompress.h"
#include "loader/kernel_cache.h"
#include "tests/simfw/simfw.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int REPETITIONS = 7;
volatile UINT32 checksumSink;     // keeps the timed checksum from being optimised away
constexpr double GOAL = 1 / 1.5;  // within 1.5x of the limit
constexpr char PRELINKED[] = "System\\Library\\Prelinkedkernels\\prelinkedkernel";

Bytes ReadBytes(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t BigEndianAt(const Bytes &b, size_t offset) {
  return static_cast<uint32_t>(b[offset]) << 24 | b[offset + 1] << 16 | b[offset + 2] << 8 | b[offset + 3];
}

// A fresh firmware with the cache on the boot volume, as the kernel-loading tests set it up.
struct Firmware {
  EFI_FILE_PROTOCOL *root = nullptr;
  Bytes bootPath;
  bool ok = false;

  explicit Firmware(const Bytes &cache) {
    simfw::Reset();
    // A release firmware hands pages out untouched; simfw's fill exists for the tests.
    simfw::SetFillAllocatedPages(false);
    // The simulated processor is this machine's, so the loader takes the paths it would
    // take here (the checksum's vector path among them). Its YMM state is enabled as Linux
    // enables it; OVMF leaves CR4.OSXSAVE clear, and there the checksum takes the SSSE3 loop.
    for (UINT32 leaf : {0u, 1u, 7u}) {
      CpuidResult r = {};
      __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
      simfw::Cpu().cpuid[{leaf, 0}] = r;
    }
    if (simfw::Cpu().cpuid[{1u, 0u}].ecx & (1u << 27)) {
      UINT32 lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      simfw::Cpu().cr4 |= 1u << 18;
      simfw::Cpu().xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
    }
    CryptoPathsRedetect();
    bootPath = simfw::DevicePathBuilder().Pci(0, 0x1F).End();
    simfw::SimVolume &volume = simfw::AddVolume(bootPath);
    volume.AddFile(PRELINKED, cache);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (simfw::SystemTable()->BootServices->HandleProtocol(volume.handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                           reinterpret_cast<void **>(&fs)) != EFI_SUCCESS ||
        fs->OpenVolume(fs, &root) != EFI_SUCCESS || DeviceTreeInitialize() != EFI_SUCCESS) {
      return;
    }
    FileSetBootVolume({root, nullptr});
    const std::u16string model = u"Sample7,1";
    if (DeviceTreeAddProperty(DeviceTreeFindNode("/efi/platform", true), "Model", model.c_str(),
                              static_cast<UINT32>((model.size() + 1) * 2), true) != EFI_SUCCESS)
      return;
    BootFileSettings &settings = BootFileSettingsForGathering();
    ReplaceSettingText(settings.kernelPath, StrDup("System\\Library\\Kernels\\kernel"));
    ReplaceSettingText(settings.kernelCachePath, StrDup(PRELINKED));
    settings.kernelCacheNamed = true;
    ok = true;
  }
  ~Firmware() {
    FileSetBootVolume({});
    if (root) root->Close(root);
  }
  const EFI_DEVICE_PATH_PROTOCOL *BootPath() const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bootPath.data());
  }
};

double Ms(double seconds) { return seconds * 1e3; }

std::string Spread(const BenchStats &s) {
  char text[32];
  std::snprintf(text, sizeof text, "-%.0f/+%.0f%%", 100 * (s.median - s.low) / s.median,
                100 * (s.high - s.median) / s.median);
  return text;
}

// Returns whether the codec's row meets its goal; prints its lines.
bool Run(const char *codec, const Bytes &cache) {
  const uint32_t uncompressed = BigEndianAt(cache, 12), compressed = BigEndianAt(cache, 16);
  const Bytes packed(cache.begin() + 384, cache.begin() + 384 + compressed);
  Bytes image(uncompressed);
  const auto decode = std::strcmp(codec, "lzvn") == 0 ? DecompressLzvn : DecompressLzss;
  UINT32 produced = 0;
  if (decode(packed.data(), compressed, image.data(), uncompressed, &produced) != EFI_SUCCESS ||
      produced != uncompressed) {
    std::printf("cache path (%s): the cache does not decode\n", codec);
    return false;
  }

  // The loader itself, each repetition on a fresh firmware (set up outside the timing).
  std::vector<double> samples;
  for (int i = 0; i <= REPETITIONS; ++i) {
    Firmware firmware(cache);
    KernelImageInfo info = {};
    auto load = [&] {
      if (LoadKernelCache(&info, firmware.BootPath()) != EFI_SUCCESS) info.entryPhysical = 0;
    };
    const double seconds = TimeOnce(load);
    if (!firmware.ok || info.entryPhysical == 0) {
      std::printf("cache path (%s): LoadKernelCache failed\n", codec);
      return false;
    }
    if (i > 0) samples.push_back(seconds);  // the first one warms the caches
  }
  const BenchStats whole = StatsOf(samples);

  // The steps, one by one: reading the file through the firmware, decoding, the checksum.
  // The loader decodes this layout straight into the placed segments, so the one copy of
  // the unpacked bytes is timed only for the limit.
  Bytes readBuffer(cache.size()), placed(uncompressed);
  Firmware firmware(cache);
  const BenchStats read = MeasureRepeated(
      [&] {
        EFI_FILE_PROTOCOL *file = nullptr;
        firmware.root->Open(firmware.root, &file,
                            const_cast<CHAR16 *>(u"System\\Library\\Prelinkedkernels\\prelinkedkernel"),
                            EFI_FILE_MODE_READ, 0);
        UINTN size = readBuffer.size();
        if (file) {
          file->Read(file, &size, readBuffer.data());
          file->Close(file);
        }
      },
      REPETITIONS);
  const BenchStats decoding =
      MeasureRepeated([&] { decode(packed.data(), compressed, image.data(), uncompressed, &produced); }, REPETITIONS);
  const BenchStats checksum =
      MeasureRepeated([&] { checksumSink = ComputeAdler32(image.data(), uncompressed); }, REPETITIONS);
  const BenchStats placement =
      MeasureRepeated([&] { std::memcpy(placed.data(), image.data(), uncompressed); }, REPETITIONS);
  // The loader's pool blocks: the packed bytes (whole pages, unfilled here) and the image's
  // start (from the host heap, filled, as every small simulated pool block is).
  const BenchStats allocation = MeasureRepeated(
      [&] {
        for (size_t size : {static_cast<size_t>(compressed), static_cast<size_t>(64 * 1024)}) {
          void *block = nullptr;
          simfw::SystemTable()->BootServices->AllocatePool(EfiLoaderData, size, &block);
          simfw::SystemTable()->BootServices->FreePool(block);
        }
      },
      REPETITIONS);

  // The kernel's pages come from the simulated firmware's AllocatePages, asked here not to
  // fill them, as a release firmware does not.
  const BenchStats pages = MeasureRepeated(
      [&] {
        EFI_PHYSICAL_ADDRESS at = 0;
        const UINTN count = (uncompressed + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
        if (simfw::SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, count, &at) ==
            EFI_SUCCESS)
          simfw::SystemTable()->BootServices->FreePages(at, count);
      },
      REPETITIONS);

  // The limit: one copy of the packed bytes, LZ4's decode of the same image, one copy of
  // the unpacked bytes.
  Bytes lz4(LZ4_compressBound(static_cast<int>(uncompressed)));
  const int lz4Size =
      LZ4_compress_default(reinterpret_cast<const char *>(image.data()), reinterpret_cast<char *>(lz4.data()),
                           static_cast<int>(uncompressed), static_cast<int>(lz4.size()));
  const BenchStats copyPacked =
      MeasureRepeated([&] { std::memcpy(readBuffer.data(), cache.data(), cache.size()); }, REPETITIONS);
  const BenchStats lz4Decode = MeasureRepeated(
      [&] {
        LZ4_decompress_safe(reinterpret_cast<const char *>(lz4.data()), reinterpret_cast<char *>(placed.data()),
                            lz4Size, static_cast<int>(uncompressed));
      },
      REPETITIONS);
  const double limit = copyPacked.median + lz4Decode.median + placement.median;
  const double ratio = limit / whole.median;
  const bool meets = ratio >= GOAL;

  std::printf("cache path (%s): %.1f MiB packed, %.1f MiB unpacked\n", codec, compressed / 1048576.0,
              uncompressed / 1048576.0);
  std::printf("  %-34s %9.2f ms %11s\n", "LoadKernelCache, whole", Ms(whole.median), Spread(whole).c_str());
  std::printf("  %-34s %9.2f ms %11s\n", "  read through the firmware", Ms(read.median), Spread(read).c_str());
  std::printf("  %-34s %9.2f ms %11s\n", "  decode", Ms(decoding.median), Spread(decoding).c_str());
  std::printf("  %-34s %9.2f ms %11s\n", "  checksum (Adler-32)", Ms(checksum.median), Spread(checksum).c_str());
  const double rest = whole.median - read.median - decoding.median - checksum.median - allocation.median - pages.median;
  std::printf("  %-34s %9.2f ms %11s\n", "  pool allocations (simulated)", Ms(allocation.median),
              Spread(allocation).c_str());
  std::printf("  %-34s %9.2f ms %11s\n", "  kernel pages (simulated)", Ms(pages.median), Spread(pages).c_str());
  std::printf("  %-34s %9.2f ms\n", "  rest (Mach-O walk, small copies)", Ms(rest));
  std::printf("  %-34s %9.2f ms   (copy packed %.2f + LZ4 decode %.2f + copy unpacked %.2f)\n", "limit", Ms(limit),
              Ms(copyPacked.median), Ms(lz4Decode.median), Ms(placement.median));
  const bool hasGoal = std::strcmp(codec, "lzvn") == 0;
  char goal[16] = "";
  if (hasGoal) std::snprintf(goal, sizeof goal, "%5.2fx", GOAL);
  std::printf("%-20s %-38s %12.2f ms %11s %12.2f ms %6.2fx %6s  %s\n", (std::string("cache path ") + codec).c_str(),
              "ours: LoadKernelCache / limit", Ms(whole.median), Spread(whole).c_str(), Ms(limit), ratio, goal,
              hasGoal ? (meets ? "meets" : "MISSES") : "");
  return meets || !hasGoal;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CACHE.lzvn CACHE.lzss\n", argv[0]);
    return 2;
  }
  std::printf(
      "\nThe whole kernel-cache path: the loader's LoadKernelCache on the simulated firmware, from the file on\n"
      "a volume to the placed segments; each figure the median of %d repetitions with its spread. ratio =\n"
      "limit / ours; the goal for LZVN is within 1.5x of the limit (0.67x). LZSS is shown for comparison.\n"
      "The simulated firmware hands out pages untouched, as a release firmware does (in the host tests it\n"
      "fills them, so that code relying on their contents fails there).\n\n",
      REPETITIONS);
  {
    const Bytes none;
    Firmware probe(none);
    const CryptoPaths &paths = CryptoPathsActive();
    std::printf("Adler-32 path: %s (with this machine's YMM state; OVMF on QEMU leaves it off: SSSE3 there)\n\n",
                paths.adler32Avx2    ? "AVX2"
                : paths.adler32Ssse3 ? "SSSE3"
                                     : "scalar");
  }
  const Bytes lzvn = ReadBytes(argv[1]), lzss = ReadBytes(argv[2]);
  if (lzvn.size() < 384 || lzss.size() < 384) {
    std::fprintf(stderr, "cannot read the caches\n");
    return 2;
  }
  Run("lzvn", lzvn);
  Run("lzss", lzss);
  return 0;
}
