// Adler-32, the two decoders and the CRCs over the kernel-sized image, with zlib, LZ4 and
// memcpy as anchors.
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "bench/bench_support.h"
#include "crypto/crc32.h"
#include "decompress/decompress.h"
#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"

namespace {

// The same image in three formats, so that the decoders' rates compare work on identical output.
struct Packed {
  std::vector<uint8_t> lzvn, lzss, lz4;
};

// Encodes once, on first use, and keeps the result for the process. The decode benchmarks call
// this before their timed loop, so the cost of encoding never enters a rate.
const Packed &PackedImage() {
  static const Packed packed = [] {
    const auto &image = KernelSizedImage();
    Packed p;
    p.lzvn = LzvnEncode(image.data(), image.size());
    p.lzss = LzssEncode(image.data(), image.size());
    // The worst-case size for this input, so the compressor cannot run out of room even on data
    // that does not shrink.
    p.lz4.resize(LZ4_compressBound(static_cast<int>(image.size())));
    const int n =
        LZ4_compress_default(reinterpret_cast<const char *>(image.data()), reinterpret_cast<char *>(p.lz4.data()),
                             static_cast<int>(image.size()), static_cast<int>(p.lz4.size()));
    // Cut to the bytes actually written: the decoder takes size() as its input length, and
    // ratio_packed is computed from it.
    p.lz4.resize(n);
    return p;
  }();
  return packed;
}

// One output buffer shared by the decoders and memcpy, exactly as long as the image. A decoder
// therefore has no slack to write past the expected end.
std::vector<uint8_t> &Scratch() {
  static std::vector<uint8_t> out(KernelSizedImage().size());
  return out;
}

// Throws instead of recording a failure, so a decoder that gives wrong output stops before its
// loop and reports no rate.
void Verify(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

void Adler32Ours(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  for (auto _ : state) benchmark::DoNotOptimize(ComputeAdler32(image.data(), static_cast<uint32_t>(image.size())));
  SetBytes(state, image.size());
}

void Adler32Table(benchmark::State &state) {
  // An empty CryptoPaths has every flag false, which selects the table code. The scope has to
  // outlive the call below, since the whole timed loop runs inside it.
  PathScope scope({});
  Adler32Ours(state);
}

void Adler32Zlib(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  // Adler-32 starts from 1, not 0, and zlib expects the caller to pass that start value.
  for (auto _ : state) benchmark::DoNotOptimize(adler32(1, image.data(), static_cast<uInt>(image.size())));
  SetBytes(state, image.size());
}

void LzvnDecode(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  const auto &packed = PackedImage().lzvn;
  auto &out = Scratch();
  uint32_t produced = 0;
  // Checks status, length and content once, outside the timed loop. The comparison reads the whole
  // image and would otherwise be counted as decoding time.
  Verify(DecompressLzvn(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                        static_cast<uint32_t>(out.size()), &produced) == EFI_SUCCESS &&
             produced == image.size() && out == image,
         "lzvn round trip");
  for (auto _ : state) {
    (void)DecompressLzvn(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                         static_cast<uint32_t>(out.size()),
                         &produced);  // verified once above
    // Makes the compiler treat the output buffer as read, so the decoder's stores cannot be
    // dropped as dead.
    benchmark::ClobberMemory();
  }
  // The rate counts decoded bytes, not packed ones, which keeps formats with different compression
  // comparable.
  SetBytes(state, image.size());
  // Packed size over image size, so lower means tighter: 6 MiB packed from a 10 MiB image gives
  // 0.6.
  state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(image.size());
}

void LzssDecode(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  const auto &packed = PackedImage().lzss;
  auto &out = Scratch();
  uint32_t produced = 0;
  // As for LZVN, the full round trip is proven before timing starts, so the loop may ignore the
  // status.
  Verify(DecompressLzss(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                        static_cast<uint32_t>(out.size()), &produced) == EFI_SUCCESS &&
             produced == image.size() && out == image,
         "lzss round trip");
  for (auto _ : state) {
    (void)DecompressLzss(packed.data(), static_cast<uint32_t>(packed.size()), out.data(),
                         static_cast<uint32_t>(out.size()),
                         &produced);  // verified once above
    benchmark::ClobberMemory();
  }
  SetBytes(state, image.size());
  state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(image.size());
}

void Lz4Decode(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  const auto &packed = PackedImage().lz4;
  auto &out = Scratch();
  // LZ4 returns the decoded length, or a negative number on malformed input, so one comparison
  // with the image size covers both failure and short output.
  Verify(LZ4_decompress_safe(reinterpret_cast<const char *>(packed.data()), reinterpret_cast<char *>(out.data()),
                             static_cast<int>(packed.size()),
                             static_cast<int>(out.size())) == static_cast<int>(image.size()) &&
             out == image,
         "lz4 round trip");
  for (auto _ : state) {
    LZ4_decompress_safe(reinterpret_cast<const char *>(packed.data()), reinterpret_cast<char *>(out.data()),
                        static_cast<int>(packed.size()), static_cast<int>(out.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state, image.size());
  state.counters["ratio_packed"] = static_cast<double>(packed.size()) / static_cast<double>(image.size());
}

void Crc32Ours(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(0, image.data(), image.size()));
  SetBytes(state, image.size());
}

void Crc32Table(benchmark::State &state) {
  // Forces the table code for every iteration of the shared body below.
  PathScope scope({});
  Crc32Ours(state);
}

void Crc32Zlib(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  // zlib's CRC-32 starts from 0, the same start value that Crc32Ours passes.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, image.data(), static_cast<uInt>(image.size())));
  SetBytes(state, image.size());
}

void Memcpy(benchmark::State &state) {
  const auto &image = KernelSizedImage();
  auto &out = Scratch();
  for (auto _ : state) {
    std::memcpy(out.data(), image.data(), image.size());
    benchmark::ClobberMemory();
  }
  SetBytes(state, image.size());
}

// The initialiser runs during static initialisation, before main, and that side effect is its
// whole purpose. It only registers functions; the image is built or packed when a benchmark first
// runs.
[[maybe_unused]] const bool registered = [] {
  RegisterPair("adler32", "ours", Adler32Ours);
  RegisterPair("adler32", "ours, table path", Adler32Table);
  RegisterPair("adler32", "anchor: zlib adler32", Adler32Zlib);
  // The byte-oriented formats against LZ4's decoder on the same image, with the goals a
  // decoder of each format can reach against it.
  RegisterPair("lzvn", "ours", LzvnDecode);
  RegisterPair("lzvn", "anchor: LZ4_decompress_safe", Lz4Decode);
  SetGoal("lzvn", 0.5);
  RegisterPair("lzss", "ours", LzssDecode);
  // Lz4Decode is registered a second time so that this group has its own anchor beside it.
  RegisterPair("lzss", "anchor: LZ4_decompress_safe", Lz4Decode);
  SetGoal("lzss", 0.6);
  RegisterPair("crc32", "ours", Crc32Ours);
  RegisterPair("crc32", "ours, table path", Crc32Table);
  RegisterPair("crc32", "anchor: zlib crc32", Crc32Zlib);
  RegisterPair("memcpy", "anchor: libc memcpy (physical limit)", Memcpy);
  return true;
}();

}  // namespace
