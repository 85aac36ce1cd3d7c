// What one LoadMachO call knows while it walks the image's load commands.
#pragma once
#include "firmware/file.h"
#include "loader/kernel_image_info.h"
#include "loader/macho.h"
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

// Segments whose kernel memory was taken before the command walk because the image was
// written into it (LoadMachOProduced), and the pages between them that held the rest of the
// image until the walk has copied it out.
constexpr UINT32 kMachOInPlaceMaxSegments = 16;
struct MachOInPlace {
  UINT32 count;
  UINT32 commandOffset[kMachOInPlaceMaxSegments];  // inside the load commands
  UINT64 physical[kMachOInPlaceMaxSegments];
  bool reached[kMachOInPlaceMaxSegments];  // handled by the walk, and so counted as placed
  UINT32 gapCount;
  UINT64 gapPhysical[kMachOInPlaceMaxSegments + 1];
};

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
  const UINT8 *image;     // the whole image in memory (a produced image); else null
  MachOInPlace *inPlace;  // the segments already holding their bytes; else null
};

// Produces the image of a LoadMachOProduced call once the slide is final: into the kernel
// memory it plans in inPlace when the layout and the free memory allow, else into pooled.
// Leaves load->image set. Nothing stays allocated on failure.
[[nodiscard]] EFI_STATUS MachOProduceImage(MachOLoadState *load, const MachOImageProducer &producer,
                                           MachOInPlace *inPlace, UINT8 **pooledOut);
// Frees the pages between the in-place segments, and, when unreachedToo, the segments the
// walk has not reached.
void MachOReleaseInPlace(MachOInPlace *inPlace, bool unreachedToo);

[[nodiscard]] EFI_STATUS MachOPlaceSegment(MachOLoadState *load, const MachOSegmentCommand64 &segment);
[[nodiscard]] EFI_STATUS MachOApplySymbolTable(MachOLoadState *load, const MachOSymtabCommand &symtab);
[[nodiscard]] EFI_STATUS MachOApplyLocalRelocations(MachOLoadState *load, const MachODysymtabCommand &dysymtab);
// Whether [physical, physical + length) lies inside a segment this load placed so far.
bool MachOPlacedSegmentHolds(const MachOLoadState &load, UINT64 physical, UINT64 length);
