// Physical memory of the simulated firmware: a fixed range mapped at its own addresses,
// described by a memory map that page allocations split and merge like real firmware.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/simfw/sim_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace simfw::detail {
namespace {

std::vector<MemoryRange> gMap;
UINTN gMapKey = 1;
// OVMF's descriptors carry 8 bytes beyond the 40 that are defined.
constexpr UINTN kFirmwareDescriptorSize = 48;
UINTN gDescriptorSize = kFirmwareDescriptorSize;
bool gOutOfOrder = false;         // the map handed out highest address first
std::vector<MemoryRange> gStray;  // listed after the map, over whatever it has there
bool gMapped = false;
// Pool requests of this size or more are served from whole pages (a small firmware pool
// grows by pages too, but only a block this large gets pages of its own).
constexpr UINTN kPagedPoolThreshold = 1024 * 1024;

void MapRamOnce() {
  if (gMapped) return;
  void *p = mmap(reinterpret_cast<void *>(kRamBase), kRamTop - kRamBase, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != reinterpret_cast<void *>(kRamBase)) throw std::runtime_error("simfw: cannot map the physical range");
  SIM_POISON(p, kRamTop - kRamBase);
  gMapped = true;
}

uint64_t End(const MemoryRange &r) { return r.start + r.pages * EFI_PAGE_SIZE; }

void Normalise() {
  std::vector<MemoryRange> out;
  for (const auto &r : gMap) {
    if (!r.pages) continue;
    if (!out.empty() && out.back().type == r.type && out.back().attribute == r.attribute && End(out.back()) == r.start)
      out.back().pages += r.pages;
    else
      out.push_back(r);
  }
  gMap = out;
  ++gMapKey;
}

// Replaces [start, start + pages) by one range of the given type.
void Paint(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  const uint64_t end = start + pages * EFI_PAGE_SIZE;
  std::vector<MemoryRange> out;
  for (const auto &r : gMap) {
    if (End(r) <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute});
    if (End(r) > end) out.push_back({r.type, end, (End(r) - end) / EFI_PAGE_SIZE, r.attribute});
  }
  out.push_back({type, start, pages, attribute});
  std::sort(out.begin(), out.end(), [](const MemoryRange &a, const MemoryRange &b) { return a.start < b.start; });
  gMap = out;
  Normalise();
}

bool IsFree(uint64_t start, uint64_t pages) {
  const uint64_t end = start + pages * EFI_PAGE_SIZE;
  for (const auto &r : gMap)
    if (r.type == EfiConventionalMemory && r.start <= start && End(r) >= end) return true;
  return false;
}

}  // namespace

bool gFillAllocatedPages = true;

namespace {

void Poison(uint64_t start, uint64_t pages, uint8_t fill) {
  auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(start));
  SIM_UNPOISON(p, pages * EFI_PAGE_SIZE);
  if (gFillAllocatedPages) std::memset(p, fill, pages * EFI_PAGE_SIZE);
}

}  // namespace

void ResetMemory() {
  MapRamOnce();
  gFillAllocatedPages = true;
  // Unallocated RAM is off limits: under ASan a stray access is reported at once. Only
  // what the last firmware handed out needs poisoning again, which keeps Reset cheap.
  for (const auto &r : gMap)
    if (r.type != EfiConventionalMemory)
      SIM_POISON(reinterpret_cast<void *>(static_cast<uintptr_t>(r.start)), r.pages * EFI_PAGE_SIZE);
  gMap = {{EfiConventionalMemory, kRamBase, (kRamTop - kRamBase) / EFI_PAGE_SIZE, EFI_MEMORY_WB}};
  gMapKey = 1;
  gDescriptorSize = kFirmwareDescriptorSize;
  gOutOfOrder = false;
  gStray.clear();
}

UINTN CurrentMapKey() { return gMapKey; }

// The allocation itself, after the checks every caller makes.
EFI_STATUS TakePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  const uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  uint64_t chosen = 0;
  bool found = false;
  if (type == AllocateAddress) {
    if (*memory % EFI_PAGE_SIZE) return EFI_NOT_FOUND;
    if (!IsFree(*memory, pages)) return EFI_NOT_FOUND;
    chosen = *memory;
    found = true;
  } else if (type == AllocateAnyPages || type == AllocateMaxAddress) {
    const uint64_t limit = type == AllocateMaxAddress ? *memory + 1 : UINT64_MAX;
    // Top-down, as common firmware does.
    for (auto it = gMap.rbegin(); it != gMap.rend() && !found; ++it) {
      if (it->type != EfiConventionalMemory) continue;
      uint64_t top = std::min(End(*it), limit & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1));
      if (top >= it->start + bytes) {
        chosen = top - bytes;
        found = true;
      }
    }
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (!found) return EFI_OUT_OF_RESOURCES;
  const bool runtime = memoryType == EfiRuntimeServicesCode || memoryType == EfiRuntimeServicesData;
  Paint(memoryType, chosen, pages, EFI_MEMORY_WB | (runtime ? EFI_MEMORY_RUNTIME : 0));
  Poison(chosen, pages, 0xAF);  // not cleared, as the firmware promises nothing
  *memory = chosen;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  if (!CheckBootServices("AllocatePages")) return EFI_UNSUPPORTED;
  if (!memory || pages == 0) return EFI_INVALID_PARAMETER;
  if (memoryType == EfiConventionalMemory || (memoryType >= EfiMaxMemoryType && memoryType < 0x70000000u))
    return EFI_INVALID_PARAMETER;
  if (!TakeAllocation()) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = TakePages(type, memoryType, pages, memory);
  if (status == EFI_SUCCESS) ++S().allocations;
  return status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (!CheckBootServices("FreePages")) return EFI_UNSUPPORTED;
  if (memory % EFI_PAGE_SIZE) return EFI_INVALID_PARAMETER;
  const uint64_t end = memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  for (const auto &r : gMap) {
    if (r.start <= memory && End(r) >= end) {
      if (r.type == EfiConventionalMemory) return EFI_NOT_FOUND;
      Paint(EfiConventionalMemory, memory, pages, EFI_MEMORY_WB);
      SIM_POISON(reinterpret_cast<void *>(static_cast<uintptr_t>(memory)), pages * EFI_PAGE_SIZE);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                               UINT32 *version) {
  if (!CheckBootServices("GetMemoryMap")) return EFI_UNSUPPORTED;
  if (!size) return EFI_INVALID_PARAMETER;
  const UINTN needed = (gMap.size() + gStray.size()) * gDescriptorSize;
  if (descriptorSize) *descriptorSize = gDescriptorSize;
  if (version) *version = 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  std::memset(out, 0, needed);
  std::vector<MemoryRange> order = gMap;
  if (gOutOfOrder) std::reverse(order.begin(), order.end());
  order.insert(order.end(), gStray.begin(), gStray.end());
  for (const auto &r : order) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    std::memcpy(out, &d, sizeof d);
    out += gDescriptorSize;
  }
  *size = needed;
  if (key) *key = gMapKey;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (!CheckBootServices("AllocatePool")) return EFI_UNSUPPORTED;
  if (!buffer || type == EfiConventionalMemory || (type >= EfiMaxMemoryType && type < 0x70000000u))
    return EFI_INVALID_PARAMETER;
  if (!TakeAllocation()) return EFI_OUT_OF_RESOURCES;
  void *p = nullptr;
  if (size >= kPagedPoolThreshold) {
    // Like real firmware, a large block is whole pages of its type, seen in the memory map
    // and resident like any RAM; the bytes past the block stay off limits under ASan.
    const UINTN pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    EFI_PHYSICAL_ADDRESS at = 0;
    if (TakePages(AllocateAnyPages, type, pages, &at) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    p = reinterpret_cast<void *>(static_cast<uintptr_t>(at));
    SIM_POISON(static_cast<uint8_t *>(p) + size, pages * EFI_PAGE_SIZE - size);
    S().pagedPoolBlocks[p] = pages;
  } else {
    // Small blocks come from the host heap so that ASan watches every block's exact bounds.
    p = std::malloc(size ? size : 1);
    if (!p) return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0xAF, size);
  }
  S().poolBlocks.insert(p);
  ++S().allocations;
  ++gMapKey;  // pool grows out of pages, and OVMF's key follows every change
  *buffer = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(void *buffer) {
  if (!CheckBootServices("FreePool")) return EFI_UNSUPPORTED;
  if (!buffer) return EFI_INVALID_PARAMETER;
  auto it = S().poolBlocks.find(buffer);
  if (it == S().poolBlocks.end()) throw std::runtime_error("simfw: FreePool of a block that is not allocated");
  S().poolBlocks.erase(it);
  auto paged = S().pagedPoolBlocks.find(buffer);
  if (paged != S().pagedPoolBlocks.end()) {
    const uint64_t start = reinterpret_cast<uintptr_t>(buffer);
    Paint(EfiConventionalMemory, start, paged->second, EFI_MEMORY_WB);
    SIM_POISON(buffer, paged->second * EFI_PAGE_SIZE);
    S().pagedPoolBlocks.erase(paged);
  } else {
    std::free(buffer);
  }
  ++gMapKey;
  return EFI_SUCCESS;
}

}  // namespace simfw::detail

namespace simfw {

void SetFillAllocatedPages(bool fill) { detail::gFillAllocatedPages = fill; }

std::vector<MemoryRange> MemoryMap() { return detail::gMap; }

void SetMemoryRange(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  detail::Paint(type, start, pages, attribute);
}

void SetDescriptorSize(UINTN size) { detail::gDescriptorSize = size; }
void SetMemoryMapOutOfOrder(bool outOfOrder) { detail::gOutOfOrder = outOfOrder; }
void AddStrayDescriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
  detail::gStray.push_back({type, start, pages, attribute});
  ++detail::gMapKey;
}

void ClearFreeRam() {
  for (const auto &r : detail::gMap)
    if (r.type == EfiConventionalMemory) {
      void *p = reinterpret_cast<void *>(static_cast<uintptr_t>(r.start));
      const size_t bytes = r.pages * EFI_PAGE_SIZE;
      SIM_UNPOISON(p, bytes);
      std::memset(p, 0, bytes);
      SIM_POISON(p, bytes);
    }
}

void FailAllocationsAfter(int n) { detail::S().allocationsLeft = n; }

size_t LivePoolBlocks() { return detail::S().poolBlocks.size(); }
std::vector<const void *> LivePoolBlockList() {
  return std::vector<const void *>(detail::S().poolBlocks.begin(), detail::S().poolBlocks.end());
}
size_t AllocationCount() { return detail::S().allocations; }

}  // namespace simfw
