// What one LoadMachO call knows while it walks the image's load commands.
#pragma once
#include "firmware/file.h"
#include "loader/kernel_image_info.h"
#include "loader/macho_commands.h"

// A placed __LINKEDIT: the tables inside it are addressed by file offset.
struct MachOLinkedit {
  UINT64 physical;
  UINT64 fileOffset;   // relative to the image's start in the file
  UINT64 loadedBytes;  // how much of it came from the file
};

// The bytes of [fileOffset, fileOffset + length) inside the part of __LINKEDIT read from
// the file; null when any of it lies outside, or when length is 0.
UINT8 *MachOLinkeditBytes(const MachOLinkedit &linkedit, UINT64 fileOffset, UINT64 length);

struct MachOLoadState {
  FileHandle *file;
  KernelImageInfo *info;
  UINT64 sliceOffset;
  UINT64 sliceSize;
  UINT64 slide;
  UINT32 headerSize;  // header and load commands, as read from the file
  const UINT8 *commands;
  UINT32 commandCount;
  UINT32 currentOffset;   // of the command being handled, inside commands
  UINT32 placedSegments;  // the first this many non-empty segments hold kernel memory
  bool dataPlaced;
  UINT64 dataPhysical;
  UINT64 dataSize;
  bool linkeditPlaced;
  MachOLinkedit linkedit;
};

[[nodiscard]] EFI_STATUS MachOPlaceSegment(MachOLoadState *load, const MachOSegmentCommand64 &segment);
[[nodiscard]] EFI_STATUS MachOApplySymbolTable(MachOLoadState *load, const MachOSymtabCommand &symtab);
[[nodiscard]] EFI_STATUS MachOApplyLocalRelocations(MachOLoadState *load, const MachODysymtabCommand &dysymtab);
// Whether [physical, physical + length) lies inside a segment this load placed so far.
bool MachOPlacedSegmentHolds(const MachOLoadState &load, UINT64 physical, UINT64 length);
