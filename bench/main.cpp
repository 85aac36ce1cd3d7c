// Every benchmark repeated, the repetitions of ours and of the anchors shuffled together so
// that a burst of load from other jobs falls on both; then a summary: each routine's median
// throughput with its spread, next to its anchor's, the ratio (ours / anchor) and whether
// it meets its goal.
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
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

constexpr int REPETITIONS = 7;

// Goals other than 1.00x, by group; set by the files that register the groups.
std::map<std::string, double> &Goals() {
  static std::map<std::string, double> goals;
  return goals;
}

// Keeps each benchmark's median, fastest and slowest repetition; colour only on a terminal.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
      Rate &r = rates[run.run_name.function_name];
      double value = 0;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        value = it->second.value;
      } else if (auto jt = run.counters.find("items_per_second"); jt != run.counters.end()) {
        value = jt->second.value;
        r.items = true;
      }
      if (run.aggregate_name == "median") {
        r.value = value;
        // Groups measured in turns by their own sampler report one figure per run and
        // the range of their samples as this counter, in percent of the median.
        if (auto it = run.counters.find("spread"); it != run.counters.end()) r.ownRange = it->second.value;
      }
      if (run.aggregate_name == "min") r.low = value;
      if (run.aggregate_name == "max") r.high = value;
    }
  }
  struct Rate {
    double value = 0, low = 0, high = 0;  // the median and the range over the repetitions
    double ownRange = -1;                 // the sampler's own range, when it has one
    bool items = false;
  };
  std::map<std::string, Rate> rates;
};

std::string Format(const SummaryReporter::Rate &r) {
  char text[64];
  if (r.value <= 0) return "-";
  if (r.items) {
    std::snprintf(text, sizeof text, "%9.0f it/s", r.value);
  } else {
    std::snprintf(text, sizeof text, "%7.2f GB/s", r.value / 1e9);
  }
  return text;
}

// The spread as the range over the repetitions, relative to the median.
std::string Spread(const SummaryReporter::Rate &r) {
  char text[32];
  if (r.value <= 0) return "";
  if (r.ownRange >= 0) {
    std::snprintf(text, sizeof text, "%.0f%% range", r.ownRange);
    return text;
  }
  std::snprintf(text, sizeof text, "-%.0f/+%.0f%%", 100 * (r.value - r.low) / r.value,
                100 * (r.high - r.value) / r.value);
  return text;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one.empty() ? "unknown" : one + " (1 min), " + five + " (5 min)";
}

void PrintHeader() {
  const CryptoPaths &p = CryptoPathsActive();
  std::printf(
      "Benchmarks of the loader's decompression, checksum and crypto routines.\n"
      "Build: 32-bit x86 Linux program (-m32, clang -O2), the same ISA as the IA32 firmware image; the\n"
      "routines are compiled with the image's baseline (-march=i686 -mno-sse -mno-mmx), instruction paths\n"
      "through function target attributes, chosen by CPUID as on the firmware. Anchors are Debian's i386\n"
      "OpenSSL, zlib and LZ4 libraries, run in this process.\n"
      "Machine: %s, %ld logical processors, load average %s.\n"
      "Each line: the median of %d repetitions, ours and the anchors' shuffled together in one run;\n"
      "the spread is the slowest and fastest repetition against the median.\n"
      "Paths detected: AES-NI %s, SHA-NI %s, SSE4.2 crc32 %s, PCLMULQDQ %s, SSSE3 Adler-32 %s,\n"
      "AVX2 Adler-32 %s.\n\n",
      CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str(), REPETITIONS, p.aesNi ? "yes" : "no",
      p.sha256Ni ? "yes" : "no", p.crc32cSse42 ? "yes" : "no", p.crc32Clmul ? "yes" : "no",
      p.adler32Ssse3 ? "yes" : "no", p.adler32Avx2 ? "yes" : "no");
  const auto &image = KernelSizedImage();
  std::printf(
      "Decompression corpus: %.1f MiB of x86-64 shared objects from /usr/lib, packed by our LZVN and LZSS\n"
      "encoders and by LZ4_compress_default.\n\n",
      static_cast<double>(image.size()) / (1 << 20));
}

void PrintSummary(const SummaryReporter &reporter) {
  std::printf("\n%-20s %-38s %15s %11s %15s %7s %6s  %s\n", "routine", "variant", "median", "spread", "anchor", "ratio",
              "goal", "verdict");
  std::vector<std::string> groups;
  for (const Entry &e : Entries()) {
    if (groups.empty() || groups.back() != e.group) groups.push_back(e.group);
  }
  int met = 0, missed = 0;
  for (const std::string &group : groups) {
    const SummaryReporter::Rate *anchor = nullptr;
    for (const Entry &e : Entries()) {
      if (e.group == group && e.variant.rfind("anchor", 0) == 0) {
        auto it = reporter.rates.find(group + "/" + e.variant);
        if (it != reporter.rates.end() && !anchor) anchor = &it->second;
      }
    }
    const auto goalIt = Goals().find(group);
    const double goal = goalIt == Goals().end() ? 1.0 : goalIt->second;
    for (const Entry &e : Entries()) {
      if (e.group != group) continue;
      auto it = reporter.rates.find(group + "/" + e.variant);
      if (it == reporter.rates.end()) continue;
      const bool isAnchor = e.variant.rfind("anchor", 0) == 0;
      const bool hasRatio = !isAnchor && anchor && anchor->value > 0;
      const double ratio = hasRatio ? it->second.value / anchor->value : 0;
      char ratioText[16] = "", goalText[16] = "";
      const char *verdict = "";
      if (hasRatio) std::snprintf(ratioText, sizeof ratioText, "%6.2fx", ratio);
      // Only the path the firmware takes on this machine has a goal; the others are shown
      // for comparison.
      if (e.variant == "ours") {
        std::snprintf(goalText, sizeof goalText, "%5.2fx", goal);
        if (!hasRatio) {
          verdict = "MISSING: no anchor";
          ++missed;
        } else if (ratio >= goal) {
          verdict = "meets";
          ++met;
        } else {
          verdict = "MISSES";
          ++missed;
        }
      }
      std::printf("%-20s %-38s %15s %11s %15s %7s %6s  %s\n", group.c_str(), e.variant.c_str(),
                  Format(it->second).c_str(), Spread(it->second).c_str(), hasRatio ? Format(*anchor).c_str() : "",
                  ratioText, goalText, verdict);
    }
  }
  std::printf(
      "\nratio = our median throughput / the anchor's median; a row meets its goal at or above it.\n"
      "%d routines meet their goals, %d miss them.\n",
      met, missed);
}

}  // namespace

void RegisterPair(const std::string &group, const std::string &variant, void (*fn)(benchmark::State &)) {
  Entries().push_back({group, variant});
  benchmark::RegisterBenchmark((group + "/" + variant).c_str(), fn)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.1)
      ->Repetitions(REPETITIONS)
      ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

void SetGoal(const std::string &group, double goal) { Goals()[group] = goal; }

int main(int argc, char **argv) {
  PrintHeader();
  // Repetitions of all benchmarks in a shuffled order, and only their aggregates shown;
  // flags given on the command line come later and win.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
