// Inputs for round trips through the encoders: words, machine code, noise and runs.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

struct CorpusEntry {
  std::string name;
  std::vector<uint8_t> data;
};

// A file that cannot be opened gives an empty vector, not an error. The whole file is read before
// it is cut to the limit.
inline std::vector<uint8_t> ReadFileBytes(const std::string &path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() > limit) data.resize(limit);
  return data;
}

// The fixed seed gives the same generated entries on each call within one program. Text must stay
// first, because the LZVN damage test takes element 0 and cuts 20000 bytes from it.
inline std::vector<CorpusEntry> RoundTripCorpus() {
  std::vector<CorpusEntry> corpus;
  std::mt19937 rng(20);
  const char *words[] = {"the ",  "kernel ",   "cache ", "is ",       "loaded ", "from ",    "disk, ",
                         "then ", "decoded\n", "and ",   "checked; ", "a ",      "picture ", "follows. "};
  std::string text;
  while (text.size() < 300000) text += words[rng() % 14];
  corpus.push_back({"text", {text.begin(), text.end()}});
  // Machine code with its tables and strings: the test program itself.
  corpus.push_back({"binary", ReadFileBytes("/proc/self/exe", 1u << 20)});
  std::vector<uint8_t> noise(200000);
  for (auto &b : noise) b = static_cast<uint8_t>(rng());
  corpus.push_back({"random", noise});
  corpus.push_back({"zeros", std::vector<uint8_t>(100000, 0)});
  // Runs are 1 to 700 bytes of the values 0 to 3, so neighbours can merge into longer ones.
  std::vector<uint8_t> runs;
  while (runs.size() < 100000) runs.insert(runs.end(), 1 + rng() % 700, static_cast<uint8_t>(rng() % 4));
  corpus.push_back({"runs", runs});
  // Zero covers empty input; the other sizes include both sides of 8 and 16.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 33u}) {
    std::vector<uint8_t> small(n);
    for (auto &b : small) b = static_cast<uint8_t>("abababcabc"[rng() % 10]);
    corpus.push_back({"small" + std::to_string(n), small});
  }
  return corpus;
}
