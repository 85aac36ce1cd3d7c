// CRC-32C against our own CRC-32, which folds the same way with other constants, over the
// kernel-sized corpus; ISA-L's CRC-32C, run by a 64-bit helper program (an x86-64 build,
// so another instruction set with twice the registers), is shown beside it as what this
// machine can reach.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_interleave.h"
#include "crypto/crc32.h"

namespace {

// The helper next to this program, started once and kept for the run.
struct IsalHelper {
  FILE *in = nullptr;   // commands to the helper
  FILE *out = nullptr;  // its answers
  bool ready = false;
  uint32_t lastCrc = 0;
};

std::string HelperPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "isal_crc32c_helper";
}

bool Start(IsalHelper &helper, const std::vector<uint8_t> &data) {
  const std::string path = HelperPath();
  if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  int toHelper[2], fromHelper[2];
  if (pipe(toHelper) != 0 || pipe(fromHelper) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(toHelper[0], 0);
    dup2(fromHelper[1], 1);
    close(toHelper[1]);
    close(fromHelper[0]);
    execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(toHelper[0]);
  close(fromHelper[1]);
  helper.in = fdopen(toHelper[1], "w");
  helper.out = fdopen(fromHelper[0], "r");
  const uint64_t length = data.size();
  fwrite(&length, sizeof length, 1, helper.in);
  fwrite(data.data(), 1, data.size(), helper.in);
  fflush(helper.in);
  char line[64];
  helper.ready = fgets(line, sizeof line, helper.out) && std::strncmp(line, "ready", 5) == 0;
  return helper.ready;
}

// Seconds of one run as the helper measured it; negative when the helper is gone.
double IsalSample(IsalHelper &helper) {
  std::fprintf(helper.in, "1\n");
  std::fflush(helper.in);
  char line[64];
  double seconds = -1;
  unsigned crc = 0;
  if (!std::fgets(line, sizeof line, helper.out) || std::sscanf(line, "%lf %x", &seconds, &crc) != 2) return -1;
  helper.lastCrc = crc;
  return seconds;
}

[[maybe_unused]] const bool registered = [] {
  auto ours = [] {
    const auto &image = KernelSizedImage();
    benchmark::DoNotOptimize(Crc32c(image.data(), image.size(), 0xFFFFFFFF));
  };
  auto crc32 = [] {
    const auto &image = KernelSizedImage();
    benchmark::DoNotOptimize(Crc32(0, image.data(), image.size()));
  };
  auto onPaths = [](CryptoPaths paths, std::function<void()> f) {
    return [paths, f] {
      PathScope scope(paths);
      f();
    };
  };
  const double bytes = static_cast<double>(KernelSizedImage().size());
  std::vector<InterleavedVariant> variants = {
      {"ours", ours, bytes},
      {"ours, crc32 instruction only", onPaths({.crc32cSse42 = true}, ours), bytes},
      {"ours, table path", onPaths({}, ours), bytes},
      {"anchor: our crc32", crc32, bytes},
  };
  // Started at the first sample, so that a run that filters this group out needs no helper.
  static IsalHelper helper;
  auto isal = [] {
    if (!helper.ready && !Start(helper, KernelSizedImage())) {
      std::fprintf(stderr, "crc32c: the ISA-L helper did not start; its line is not a measurement\n");
      return -1.0;
    }
    const double seconds = IsalSample(helper);
    const auto &image = KernelSizedImage();
    if (seconds > 0 && helper.lastCrc != Crc32c(image.data(), image.size(), 0xFFFFFFFF)) {
      std::fprintf(stderr, "crc32c: ISA-L's CRC %08x differs from ours\n", helper.lastCrc);
    }
    return seconds;
  };
  if (access(HelperPath().c_str(), X_OK) == 0) {
    variants.push_back({"limit: ISA-L crc32_iscsi, x86-64 (other ISA)", [isal] { isal(); }, bytes, false, isal});
  }
  RegisterInterleaved("crc32c", std::move(variants));
  return true;
}();

}  // namespace
