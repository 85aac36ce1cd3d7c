// The hand-off area for the kernel's restore code: typed records one after the other, the
// memory map last, then an end record.
#pragma once
#include "efi/efi.h"
#include "hibernate/image_reader.h"

constexpr UINT32 HANDOFF_END = 0x686F0000;
constexpr UINT32 HANDOFF_GRAPHICS = 0x686F0001;
constexpr UINT32 HANDOFF_CHAINING_VALUE = 0x686F0002;
constexpr UINT32 HANDOFF_MEMORY_MAP = 0x686F0003;
constexpr UINT32 HANDOFF_DEVICE_TREE = 0x686F0004;
constexpr UINT32 HANDOFF_KEY_STORE = 0x686F0006;

struct HandoffRecordHeader {
  UINT32 type;
  UINT32 length;  // of the data that follows
};
static_assert(sizeof(HandoffRecordHeader) == 8);

// The screen as the restore code takes it over, then the progress bar's saved background.
struct HandoffGraphics {
  UINT32 frameBufferBase;
  INT32 restoreStatus;
  UINT32 bytesPerRow;
  UINT32 width;
  UINT32 height;
  UINT32 bitsPerPixel;
  ProgressBarState progress;
  UINT8 unused[2];
};
static_assert(sizeof(HandoffGraphics) == 748);
static_assert(__builtin_offsetof(HandoffGraphics, restoreStatus) == 4);
static_assert(__builtin_offsetof(HandoffGraphics, bitsPerPixel) == 20);
static_assert(__builtin_offsetof(HandoffGraphics, progress) == 24);

// Every record but the key store, the tree and the map, with their headers.
constexpr UINT64 kHandoffFixedBytes = 804;

// Pages for a hand-off area of size bytes: one more than whole pages, as the restore code
// expects.
inline UINT64 HandoffPageCount(UINT64 size) { return size / 4096 + 1; }

struct HandoffArea {
  UINT8 *start;
  UINT64 capacity;   // bytes
  UINT64 used;       // bytes written so far
  UINT64 mapRecord;  // offset of the map record's header
  UINT64 mapRoom;    // bytes reserved for the map
};

// Appends a record header and returns where its data goes, or null when it would not fit.
UINT8 *HandoffAppend(HandoffArea *area, UINT32 type, UINT64 length);
