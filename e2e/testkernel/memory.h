// What the kernel may touch: its page tables map the low 4 GiB twice, at address 0
// (identity) and in the kernel window at 0xFFFFFF8000000000. Anything the loader hands
// over is checked against that before it is read, so a bad address becomes a failure
// line instead of a page fault.
#pragma once
#include "e2e/testkernel/kernel_types.h"

constexpr uint64_t kKernelWindow = 0xFFFFFF8000000000ULL;
constexpr uint64_t kMappedSize = 0x100000000ULL;  // 4 GiB in each of the two places

bool Mapped(uint64_t address, uint64_t length);

template <typename T>
inline T *At(uint64_t address) {
  return reinterpret_cast<T *>(address);
}

// Unaligned little-endian reads of records the loader packed.
inline uint32_t Load32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline uint64_t Load64(const uint8_t *p) { return Load32(p) | static_cast<uint64_t>(Load32(p + 4)) << 32; }

bool BytesEqual(const void *a, const void *b, size_t length);
size_t TextLength(const char *text, size_t limit);
bool TextEqual(const char *a, const char *b);

extern "C" void *memcpy(void *to, const void *from, size_t length);
extern "C" void *memset(void *to, int value, size_t length);
extern "C" int memcmp(const void *a, const void *b, size_t length);
