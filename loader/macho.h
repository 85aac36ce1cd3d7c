// The Mach-O loader: finds the x86-64 image in a file (plain or inside a universal file),
// places its segments at physical = virtual AND 0x3FFFFFFF with the kernel slide applied,
// and looks up symbols in an image already placed.
#pragma once
#include "efi/efi.h"
#include "firmware/file.h"
#include "loader/kernel_image_info.h"
#include "loader/macho_format.h"

// Leaves the file positioned at the x86-64 image and reports where it lies. A kernel-cache
// container ("comp") is left at offset 0 and the outputs are not touched.
[[nodiscard]] EFI_STATUS SelectMachOSlice(FileHandle *file, UINT64 *sliceOffsetOut, UINT32 *sliceSizeOut);

// Places the x86-64 image of the file in tracked kernel memory and fills info, which the
// caller zeroed. On failure the segments placed so far are freed and the kernel-range
// bounds are as before the call, so another image can be placed at the same addresses.
[[nodiscard]] EFI_STATUS LoadMachO(FileHandle *file, KernelImageInfo *info);

// An image its owner writes out itself (the unpacked kernel cache) rather than handing
// LoadMachO a file with all of it. The file then holds the start of the image: at least its
// header and load commands. produce writes imageSize bytes to destination and checks them;
// its error ends the load unchanged.
struct MachOImageProducer {
  void *context;
  UINT32 imageSize;
  EFI_STATUS (*produce)(void *context, UINT8 *destination);
};

// LoadMachO for such an image. Where the layout allows, the image is written straight into
// the kernel memory of its largest segment and of those that lie at the same distance from
// their file offsets, so those bytes are never copied; the other segments are copied from
// there. Otherwise the image is produced into a pool buffer and every segment copied.
[[nodiscard]] EFI_STATUS LoadMachOProduced(FileHandle *file, const MachOImageProducer &producer, KernelImageInfo *info);

// The value of the named symbol in the image placed by LoadMachO, 0 when not found.
UINT64 FindSymbolValue(const KernelImageInfo *info, const CHAR8 *name);

// Walks the segments and sections of a placed image's header; null when there is no
// further one. The walk stops at a command that does not fit the header's command area.
const MachOSegmentCommand64 *MachOFirstSegment(const MachOHeader64 *header);
const MachOSegmentCommand64 *MachONextSegment(const MachOHeader64 *header, const MachOSegmentCommand64 *segment);
const MachOSection64 *MachOFirstSection(const MachOSegmentCommand64 *segment);
const MachOSection64 *MachONextSection(const MachOSegmentCommand64 *segment, const MachOSection64 *section);
