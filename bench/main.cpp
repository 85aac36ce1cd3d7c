// One run of every benchmark, then a summary: each of our routines' throughput next to
// its anchor's, measured in the same process, and the ratio (ours / anchor).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Entry {
  std::string group, variant;
};

std::vector<Entry> &Entries() {
  static std::vector<Entry> entries;
  return entries;
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double rate = 0;
      bool items = false;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        rate = it->second.value;
      } else if (auto jt = run.counters.find("items_per_second"); jt != run.counters.end()) {
        rate = jt->second.value;
        items = true;
      }
      rates[run.run_name.function_name] = {rate, items};
    }
  }
  struct Rate {
    double value;
    bool items;
  };
  std::map<std::string, Rate> rates;
};

std::string Format(const SummaryReporter::Rate &r) {
  char text[64];
  if (r.items) {
    std::snprintf(text, sizeof text, "%10.0f it/s", r.value);
  } else {
    std::snprintf(text, sizeof text, "%8.2f GB/s", r.value / 1e9);
  }
  return text;
}

void PrintHeader() {
  const CryptoPaths &p = CryptoPathsActive();
  std::printf(
      "Benchmarks of the loader's decompression, checksum and crypto routines.\n"
      "Build: 32-bit x86 Linux program (-m32, clang -O2), the same ISA as the IA32 firmware image; the\n"
      "routines are compiled with the image's baseline (-march=i686 -mno-sse -mno-mmx), instruction paths\n"
      "through function target attributes, chosen by CPUID as on the firmware. Anchors are Debian's i386\n"
      "OpenSSL, zlib and LZ4 libraries, run in this process. One run on this machine; no repetitions.\n"
      "Paths detected: AES-NI %s, SHA-NI %s, SSE4.2 crc32 %s, PCLMULQDQ %s, SSSE3 Adler-32 %s.\n\n",
      p.aesNi ? "yes" : "no", p.sha256Ni ? "yes" : "no", p.crc32cSse42 ? "yes" : "no", p.crc32Clmul ? "yes" : "no",
      p.adler32Ssse3 ? "yes" : "no");
  const auto &image = KernelSizedImage();
  std::printf("Decompression corpus: %.1f MiB of x86-64 shared objects from /usr/lib, packed by our LZVN and LZSS\n"
              "encoders and by LZ4_compress_default.\n\n",
              static_cast<double>(image.size()) / (1 << 20));
}

void PrintSummary(const SummaryReporter &reporter) {
  std::printf("\n%-22s %-38s %16s %16s %8s\n", "routine", "variant", "throughput", "anchor", "ratio");
  std::vector<std::string> groups;
  for (const Entry &e : Entries()) {
    if (groups.empty() || groups.back() != e.group) groups.push_back(e.group);
  }
  for (const std::string &group : groups) {
    const SummaryReporter::Rate *anchor = nullptr;
    for (const Entry &e : Entries()) {
      if (e.group == group && e.variant.rfind("anchor", 0) == 0) {
        auto it = reporter.rates.find(group + "/" + e.variant);
        if (it != reporter.rates.end() && !anchor) anchor = &it->second;
      }
    }
    for (const Entry &e : Entries()) {
      if (e.group != group) continue;
      auto it = reporter.rates.find(group + "/" + e.variant);
      if (it == reporter.rates.end()) continue;
      const bool isAnchor = e.variant.rfind("anchor", 0) == 0;
      char ratio[16] = "";
      if (!isAnchor && anchor && anchor->value > 0) std::snprintf(ratio, sizeof ratio, "%7.2fx", it->second.value / anchor->value);
      std::printf("%-22s %-38s %16s %16s %8s\n", group.c_str(), e.variant.c_str(), Format(it->second).c_str(),
                  isAnchor || !anchor ? "" : Format(*anchor).c_str(), ratio);
    }
  }
  std::printf("\nratio = our throughput / the anchor's; at or above 1.00x meets the goal.\n");
}

}  // namespace

void RegisterPair(const std::string &group, const std::string &variant, void (*fn)(benchmark::State &)) {
  Entries().push_back({group, variant});
  benchmark::RegisterBenchmark((group + "/" + variant).c_str(), fn)->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

int main(int argc, char **argv) {
  PrintHeader();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
