// The boot-arguments record as the kernel reads it: one 4096-byte page, little-endian,
// version 2. Only fields up to csrCapabilities carry anything; the rest must be 0.
// Typed here on purpose rather than taken from handoff/boot_args.h, so that the kernel reads
// the record's layout independently of the loader that writes it.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// Six 32-bit words leave no padding, and the block sits at offset 1048 of the record, a multiple
// of 4.
struct BootVideoWords {
  uint32_t baseAddress;
  uint32_t displayMode;  // 1 graphics, 2 text
  // Rows are found with this and not with width * depth / 8, since a framebuffer may pad its rows.
  uint32_t bytesPerRow;
  uint32_t width;
  uint32_t height;
  uint32_t depth;
};
static_assert(sizeof(BootVideoWords) == 24);

// Each field also falls on its natural boundary (physicalMemorySize at 1144 = 143 * 8), so packing
// moves none of them. It does make a badly placed new field shift those after it rather than gain
// hidden padding.
struct __attribute__((packed)) BootArgs {
  uint16_t revision;
  uint16_t version;
  uint8_t addressBits;
  // Reserved fields are named after their byte offset: two 16-bit fields and one byte come before
  // this one, so it is at 5.
  uint8_t reserved5;
  uint16_t flags;
  char commandLine[1024];
  uint32_t memoryMapAddress;
  uint32_t memoryMapSize;
  // The step from one map entry to the next; UEFI lets it exceed the descriptor structure's own
  // size, so memoryMapSize is divided by this to count entries.
  uint32_t memoryMapDescriptorSize;
  uint32_t memoryMapDescriptorVersion;
  BootVideoWords video;
  uint32_t deviceTreeAddress;
  uint32_t deviceTreeLength;
  uint32_t kernelAddress;
  uint32_t kernelSize;
  uint32_t runtimePageStart;
  uint32_t runtimePageCount;
  uint64_t runtimeVirtualPageStart;
  uint32_t systemTableAddress;
  uint32_t kernelSlide;
  uint8_t reserved1112[8];
  uint32_t keyStoreAddress;
  uint32_t keyStoreSize;
  uint8_t reserved1128[16];
  uint64_t physicalMemorySize;
  uint64_t fsbFrequency;
  uint64_t pciConfigBase;
  uint32_t pciStartBus;
  uint32_t pciEndBus;
  uint32_t csrActiveConfig;
  uint32_t csrCapabilities;
  uint32_t reserved1184;
  // Fills the page: 4096 - 1188 = 2908. A field added before it takes its bytes from here.
  uint8_t reserved1188[2908];
};
static_assert(sizeof(BootArgs) == 4096);
// The size alone would not catch two fields exchanged: keyStoreAddress and keyStoreSize could swap
// places within 4096 bytes, but the asserts on 1120 and 1124 would fail.
static_assert(__builtin_offsetof(BootArgs, revision) == 0);
static_assert(__builtin_offsetof(BootArgs, version) == 2);
static_assert(__builtin_offsetof(BootArgs, addressBits) == 4);
static_assert(__builtin_offsetof(BootArgs, flags) == 6);
static_assert(__builtin_offsetof(BootArgs, commandLine) == 8);
static_assert(__builtin_offsetof(BootArgs, memoryMapAddress) == 1032);
static_assert(__builtin_offsetof(BootArgs, memoryMapSize) == 1036);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorSize) == 1040);
static_assert(__builtin_offsetof(BootArgs, memoryMapDescriptorVersion) == 1044);
static_assert(__builtin_offsetof(BootArgs, video) == 1048);
static_assert(__builtin_offsetof(BootArgs, deviceTreeAddress) == 1072);
static_assert(__builtin_offsetof(BootArgs, deviceTreeLength) == 1076);
static_assert(__builtin_offsetof(BootArgs, kernelAddress) == 1080);
static_assert(__builtin_offsetof(BootArgs, kernelSize) == 1084);
static_assert(__builtin_offsetof(BootArgs, runtimePageStart) == 1088);
static_assert(__builtin_offsetof(BootArgs, runtimePageCount) == 1092);
static_assert(__builtin_offsetof(BootArgs, runtimeVirtualPageStart) == 1096);
static_assert(__builtin_offsetof(BootArgs, systemTableAddress) == 1104);
static_assert(__builtin_offsetof(BootArgs, kernelSlide) == 1108);
static_assert(__builtin_offsetof(BootArgs, reserved1112) == 1112);
static_assert(__builtin_offsetof(BootArgs, keyStoreAddress) == 1120);
static_assert(__builtin_offsetof(BootArgs, keyStoreSize) == 1124);
static_assert(__builtin_offsetof(BootArgs, reserved1128) == 1128);
static_assert(__builtin_offsetof(BootArgs, physicalMemorySize) == 1144);
static_assert(__builtin_offsetof(BootArgs, fsbFrequency) == 1152);
static_assert(__builtin_offsetof(BootArgs, pciConfigBase) == 1160);
static_assert(__builtin_offsetof(BootArgs, pciStartBus) == 1168);
static_assert(__builtin_offsetof(BootArgs, pciEndBus) == 1172);
static_assert(__builtin_offsetof(BootArgs, csrActiveConfig) == 1176);
static_assert(__builtin_offsetof(BootArgs, csrCapabilities) == 1180);
static_assert(__builtin_offsetof(BootArgs, reserved1184) == 1184);
static_assert(__builtin_offsetof(BootArgs, reserved1188) == 1188);

// With the revision first, the record's first four bytes read as the little-endian word
// 0x00020000.
constexpr uint16_t kBootArgsRevision = 0;
constexpr uint16_t kBootArgsVersion = 2;
