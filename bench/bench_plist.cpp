// Parsing a large configuration file of distinct keys: every key is a new interned text and
// a new tracked pool block, so a parse that is not linear in the file shows at once. The
// anchor reads the same keys and values into the C++ library's hash map, a linear peer with
// the same cache behaviour: a ratio that stays put from 1 MiB to 10 MiB means a linear parse.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "plist/plist.h"

namespace {

// Pool memory from the C library: the benchmark measures the loader's own bookkeeping.
EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI BenchFreePool(void *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}

void UseBenchFirmware() {
  static EFI_BOOT_SERVICES services = {};
  static EFI_SYSTEM_TABLE table = {};
  services.AllocatePool = BenchAllocatePool;
  services.FreePool = BenchFreePool;
  table.BootServices = &services;
  FirmwareRefsSet(nullptr, &table);
}

std::string ConfigurationOfDistinctKeys(size_t bytes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (size_t i = 0; text.size() < bytes; ++i)
    text += "\t<key>Option" + std::to_string(i) + "</key>\n\t<string>value " + std::to_string(i * 7919) + "</string>\n";
  text += "</dict>\n</plist>\n";
  return text;
}

void ParseConfiguration(benchmark::State &state, size_t bytes) {
  UseBenchFirmware();
  const std::string text = ConfigurationOfDistinctKeys(bytes);
  std::vector<char> buffer(text.size() + 1);
  for (auto _ : state) {
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);  // the parser writes into its buffer
    PlistNode *root = nullptr;
    if (PlistParse(buffer.data(), &root) != EFI_SUCCESS) {
      state.SkipWithError("the configuration did not parse");
      break;
    }
    PlistFree(root);
  }
  SetBytes(state, text.size());
}

// Every key and string of the text, copied into a hash map and freed again.
void MapConfiguration(benchmark::State &state, size_t bytes) {
  const std::string text = ConfigurationOfDistinctKeys(bytes);
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> map;
    for (size_t at = 0;;) {
      const size_t key = text.find("<key>", at);
      if (key == std::string::npos) break;
      const size_t keyEnd = text.find("</key>", key);
      const size_t value = text.find("<string>", keyEnd);
      const size_t valueEnd = text.find("</string>", value);
      map.emplace(text.substr(key + 5, keyEnd - key - 5), text.substr(value + 8, valueEnd - value - 8));
      at = valueEnd;
    }
    benchmark::DoNotOptimize(map.size());
  }
  SetBytes(state, text.size());
}

const bool registered = [] {
  RegisterPair("plist parse 1 MiB", "anchor: std::unordered_map",
               [](benchmark::State &s) { MapConfiguration(s, size_t{1} << 20); });
  RegisterPair("plist parse 1 MiB", "ours: distinct keys",
               [](benchmark::State &s) { ParseConfiguration(s, size_t{1} << 20); });
  RegisterPair("plist parse 10 MiB", "anchor: std::unordered_map",
               [](benchmark::State &s) { MapConfiguration(s, size_t{10} << 20); });
  RegisterPair("plist parse 10 MiB", "ours: distinct keys",
               [](benchmark::State &s) { ParseConfiguration(s, size_t{10} << 20); });
  return true;
}();

}  // namespace
