// Helpers for the memory-map, runtime-mapping and thunk tests: maps in buffers with spare
// room, their ranges read back, a recording GetMemoryMap and running external programs.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "firmware/firmware_refs.h"
#include "tests/simfw/simfw.h"

namespace runtime_test {

using simfw::Bytes;

struct Range {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t virtualStart = 0;
  uint64_t attribute = EFI_MEMORY_WB;
  uint64_t End() const { return start + pages * EFI_PAGE_SIZE; }
  bool operator==(const Range &o) const {
    return type == o.type && start == o.start && pages == o.pages && virtualStart == o.virtualStart &&
           attribute == o.attribute;
  }
};
inline std::ostream &operator<<(std::ostream &os, const Range &r) {
  return os << "{type " << r.type << ", 0x" << std::hex << r.start << ", " << std::dec << r.pages << " pages, va 0x"
            << std::hex << r.virtualStart << ", attr 0x" << r.attribute << std::dec << "}";
}

// A map of descriptorSize-byte descriptors with room for spare more. Bytes past the
// first 40 of each descriptor hold a tag (its index), so moves of whole descriptors show.
class MapBuffer {
 public:
  explicit MapBuffer(const std::vector<Range> &ranges, size_t descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR),
                     size_t spare = 8)
      : descriptorSize(descriptorSize), bytes_((ranges.size() + spare) * descriptorSize, 0xCC) {
    for (size_t i = 0; i < ranges.size(); ++i) Put(i, ranges[i], static_cast<uint8_t>(i));
    size = ranges.size() * descriptorSize;
  }
  EFI_MEMORY_DESCRIPTOR *Map() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes_.data()); }
  EFI_MEMORY_DESCRIPTOR &At(size_t i) {
    return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(&bytes_[i * descriptorSize]);
  }
  size_t Count() const { return size / descriptorSize; }
  size_t Capacity() const { return bytes_.size(); }
  Range RangeAt(size_t i) const {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, &bytes_[i * descriptorSize], sizeof d);
    return {d.Type, d.PhysicalStart, d.NumberOfPages, d.VirtualStart, d.Attribute};
  }
  std::vector<Range> Ranges() const {
    std::vector<Range> out;
    for (size_t i = 0; i < Count(); ++i) out.push_back(RangeAt(i));
    return out;
  }
  // The tag bytes after the first 40 of descriptor i (all equal when it moved whole).
  std::vector<uint8_t> Tail(size_t i) const {
    return std::vector<uint8_t>(bytes_.begin() + i * descriptorSize + sizeof(EFI_MEMORY_DESCRIPTOR),
                                bytes_.begin() + (i + 1) * descriptorSize);
  }
  void Put(size_t i, const Range &r, uint8_t tag) {
    std::memset(&bytes_[i * descriptorSize], tag, descriptorSize);
    EFI_MEMORY_DESCRIPTOR d{r.type, 0, r.start, r.virtualStart, r.pages, r.attribute};
    std::memcpy(&bytes_[i * descriptorSize], &d, sizeof d);
  }

  UINTN size;
  const size_t descriptorSize;

 private:
  std::vector<uint8_t> bytes_;
};

inline Range FromDescriptor(const EFI_MEMORY_DESCRIPTOR &d) {
  return {d.Type, d.PhysicalStart, d.NumberOfPages, d.VirtualStart, d.Attribute};
}

// The firmware's map as ranges (virtual starts 0), sorted by address.
inline std::vector<Range> FirmwareRanges() {
  std::vector<Range> out;
  for (const simfw::MemoryRange &r : simfw::MemoryMap()) out.push_back({r.type, r.start, r.pages, 0, r.attribute});
  return out;
}

// Stands in front of the firmware's GetMemoryMap for one test: records the size offered
// with every call and runs a step before forwarding (which may change the map or answer).
struct MapCall {
  bool withBuffer;
  UINTN offered;
  UINTN answered;
  EFI_STATUS status;
};
class RecordedGetMemoryMap {
 public:
  using Step = std::function<std::optional<EFI_STATUS>(int call, bool withBuffer)>;
  explicit RecordedGetMemoryMap(Step step = {}) : step_(std::move(step)), original_(gBS->GetMemoryMap) {
    active_ = this;
    gBS->GetMemoryMap = Forward;
  }
  ~RecordedGetMemoryMap() {
    if (gBS) gBS->GetMemoryMap = original_;
    active_ = nullptr;
  }
  const std::vector<MapCall> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Forward(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                   UINT32 *version) {
    RecordedGetMemoryMap &self = *active_;
    MapCall call{map != nullptr, size ? *size : 0, 0, EFI_SUCCESS};
    std::optional<EFI_STATUS> answer;
    if (self.step_) answer = self.step_(static_cast<int>(self.calls_.size()), map != nullptr);
    call.status = answer ? *answer : self.original_(size, map, key, descriptorSize, version);
    call.answered = size ? *size : 0;
    self.calls_.push_back(call);
    return call.status;
  }
  Step step_;
  EFI_STATUS(EFIAPI *original_)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  std::vector<MapCall> calls_;
  static inline RecordedGetMemoryMap *active_ = nullptr;
};

// Splits free memory with n single-page allocations at the bottom of RAM, two more
// descriptors each; n < 0 gives back that many of them.
class MapGrowth {
 public:
  void Add(int n) {
    for (; n > 0; --n) {
      simfw::SetMemoryRange(EfiBootServicesData, kBase + pieces_ * 2 * EFI_PAGE_SIZE, 1, EFI_MEMORY_WB);
      ++pieces_;
    }
    for (; n < 0 && pieces_ > 0; ++n) {
      --pieces_;
      simfw::SetMemoryRange(EfiConventionalMemory, kBase + pieces_ * 2 * EFI_PAGE_SIZE, 1, EFI_MEMORY_WB);
    }
  }

 private:
  static constexpr uint64_t kBase = simfw::kRamBase + 0x10000;
  int pieces_ = 0;
};

struct ToolRun {
  int status;  // the exit code, or -1 when the program did not exit normally
  std::string output;
};
inline ToolRun RunProgram(const std::string &command) {
  ToolRun run{-1, ""};
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string BuildPath(const std::string &relative) { return std::string(DIDA_BINARY_DIR) + "/" + relative; }

inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline uint64_t Load64(const void *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint8_t *Physical(uint64_t address) { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }

}  // namespace runtime_test
