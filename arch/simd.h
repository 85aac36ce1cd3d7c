// 128-bit vector types and the few helpers the accelerated paths share. Only files that
// are compiled with target attributes include this; everything here is inlined into them.
#pragma once
#include "efi/efi_types.h"

typedef long long Vec2x64 __attribute__((vector_size(16)));
typedef unsigned long long VecU2x64 __attribute__((vector_size(16)));
typedef int Vec4x32 __attribute__((vector_size(16)));
typedef unsigned int VecU4x32 __attribute__((vector_size(16)));
typedef short Vec8x16 __attribute__((vector_size(16)));
typedef char Vec16x8 __attribute__((vector_size(16)));
typedef unsigned char VecU16x8 __attribute__((vector_size(16)));

#define SIMD_TARGET(features) __attribute__((target(features)))
#define SIMD_INLINE static inline __attribute__((always_inline, target("sse2")))

SIMD_INLINE Vec2x64 VecLoad(const void *p) {
  Vec2x64 v;
  __builtin_memcpy(&v, p, 16);
  return v;
}

SIMD_INLINE void VecStore(void *p, Vec2x64 v) { __builtin_memcpy(p, &v, 16); }
