// The restore stub's first page as the image maker fills it: a block of what the stub is
// to find once the loader has jumped into it, then its code from kRestoreStubEntryOffset.
// Shared by mkhibernate (host) and the stub (32-bit, freestanding), so plain types only.
#pragma once

namespace restore_stub {

using u8 = __UINT8_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;

constexpr u32 kExpectationsMagic = 0x42545352;  // "RSTB"
constexpr u32 kEntryOffset = 0x100;
constexpr u32 kFlagEncrypted = 1;
constexpr u32 kFlagColourPreview = 2;  // colourScreenCrc32 is set
// The progress bar's top row lies this far above the screen's bottom; the rows above it
// show only the preview.
constexpr u32 kProgressBarFromBottom = 97;

struct Expectations {
  u32 magic;
  u32 flags;      // kFlag*
  u64 imageSize;  // of the first part
  // The bytes after the restore code (preview and wired pages), as the kernel had them.
  u32 checkedOffset;
  u32 checkedLength;
  u32 checkedCrc32;
  // With kFlagColourPreview: the CRC-32 of the screen's rows above the progress bar, packed
  // 4 bytes a pixel, as the colour preview must leave them.
  u32 colourScreenCrc32;
  u8 chain[16];  // the CBC chaining value the loader must hand over
};
static_assert(sizeof(Expectations) == 48);
static_assert(__builtin_offsetof(Expectations, imageSize) == 8);
static_assert(__builtin_offsetof(Expectations, checkedOffset) == 16);
static_assert(__builtin_offsetof(Expectations, chain) == 32);
static_assert(sizeof(Expectations) <= kEntryOffset);

}  // namespace restore_stub
