// Placing one LC_SEGMENT_64 at physical = (vmaddr + slide) AND 0x3FFFFFFF.
#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "firmware/memory.h"
#include "firmware/page_rounding.h"
#include "firmware/physical.h"
#include "loader/macho_load_state.h"

namespace {

constexpr UINT64 kPhysicalWindow = kKernelPhysicalMask + 1;

UINT64 Min(UINT64 a, UINT64 b) { return a < b ? a : b; }

// The rule maps the segment into the kernel's 1 GiB physical window only if it does not
// run past the window's end; virtual 0 would ask the allocator for "the next free address".
bool FitsPhysicalWindow(UINT64 virtualAddress, UINT64 size) {
  if (virtualAddress == 0 || size > kPhysicalWindow) return false;
  const UINT64 rounded = PageRoundUp(size);
  return rounded <= kPhysicalWindow - KernelVirtualToPhysical(virtualAddress) && rounded <= ~virtualAddress;
}

// The header in the placed __TEXT is the one read from the file: add the slide to every
// segment and section address there, so the kernel sees where it really is.
[[nodiscard]] EFI_STATUS SlideHeaderInMemory(UINT8 *header, UINT64 slide) {
  const MachOHeader64 fields = ReadRecord<MachOHeader64>(header);
  MachOCommandWalk walk = MachOWalkStart(header + sizeof(MachOHeader64), fields.sizeofcmds, fields.ncmds);
  for (;;) {
    const MachOStep step = MachOWalkNext(&walk);
    if (step == MachOStep::End) return EFI_SUCCESS;
    if (step == MachOStep::Malformed) return EFI_LOAD_ERROR;
    if (walk.cmd != LC_SEGMENT_64) continue;
    UINT8 *command = const_cast<UINT8 *>(MachOWalkCommand(walk));
    MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(command);
    if (!MachOSegmentCommandFits(walk.cmdsize, segment.nsects)) return EFI_LOAD_ERROR;
    segment.vmaddr += slide;
    WriteRecord(command, segment);
    UINT8 *sectionBytes = command + sizeof(MachOSegmentCommand64);
    for (UINT32 i = 0; i < segment.nsects; ++i, sectionBytes += sizeof(MachOSection64)) {
      MachOSection64 section = ReadRecord<MachOSection64>(sectionBytes);
      section.addr += slide;
      WriteRecord(sectionBytes, section);
    }
  }
}

void UpdateKernelRange(KernelImageInfo *info, UINT64 virtualAddress, UINT64 placedSize) {
  if (info->lowVirtual == 0 || virtualAddress < info->lowVirtual) {
    info->lowVirtual = virtualAddress;
    info->lowPhysical = KernelVirtualToPhysical(virtualAddress);
  }
  const UINT64 end = virtualAddress + placedSize;
  if (info->highVirtual == 0 || end > info->highVirtual) {
    info->highVirtual = end;
    info->highPhysical = KernelVirtualToPhysical(end);
  }
}

constexpr UINT32 kNotInPlace = ~0u;

// The entry of the segment being handled among those written in place, if it is one.
UINT32 InPlaceIndex(const MachOLoadState *load) {
  if (!load->inPlace) return kNotInPlace;
  for (UINT32 i = 0; i < load->inPlace->count; ++i)
    if (load->inPlace->commandOffset[i] == load->currentOffset) return i;
  return kNotInPlace;
}

}  // namespace

EFI_STATUS MachOPlaceSegment(MachOLoadState *load, const MachOSegmentCommand64 &segment) {
  if (segment.vmsize == 0) return EFI_SUCCESS;
  const UINT64 virtualAddress = segment.vmaddr + load->slide;
  const UINT64 fromFile = Min(segment.vmsize, segment.filesize);
  if (!FitsPhysicalWindow(virtualAddress, segment.vmsize)) return EFI_LOAD_ERROR;
  if (fromFile && !RangeFits(segment.fileoff, fromFile, load->sliceSize)) return EFI_LOAD_ERROR;
  const bool isText = MachONameIs(segment.segname, "__TEXT");
  // The loader, the symbol lookup and the kernel find the header at the start of __TEXT.
  if (isText && (segment.fileoff != 0 || fromFile < load->headerSize)) return EFI_LOAD_ERROR;

  EFI_STATUS status = EFI_SUCCESS;
  UINT64 placedSize = segment.vmsize;
  UINT64 physical = 0;
  UINTN bytesRead = 0;
  if (const UINT32 held = InPlaceIndex(load); held != kNotInPlace) {
    // Its memory was taken and its bytes written before the walk.
    load->inPlace->reached[held] = true;
    physical = load->inPlace->physical[held];
    placedSize = PageRoundUp(segment.vmsize);
    bytesRead = static_cast<UINTN>(fromFile);
    ++load->placedSegments;
  } else {
    if (!load->image) {
      status = FileSeek(load->file, load->sliceOffset + segment.fileoff);
      if (EFI_ERROR(status)) return status;
    }
    UINT64 placedVirtual = virtualAddress;
    physical = KernelMemoryAlloc(&placedSize, &placedVirtual);
    if (!physical) return EFI_OUT_OF_RESOURCES;
    ++load->placedSegments;
    if (fromFile && load->image) {
      MemCopy(PhysToPtr(physical), load->image + segment.fileoff, static_cast<UINTN>(fromFile));
      bytesRead = static_cast<UINTN>(fromFile);
    } else if (fromFile) {
      status = FileRead(load->file, PhysToPtr(physical), static_cast<UINTN>(fromFile), &bytesRead, false);
      if (EFI_ERROR(status)) return status;
    }
  }
  UINT8 *memory = static_cast<UINT8 *>(PhysToPtr(physical));
  gBS->SetMem(memory + bytesRead, static_cast<UINTN>(placedSize - bytesRead), 0);

  KernelImageInfo *info = load->info;
  if (isText) {
    info->textPhysical = physical;
    info->textVirtual = virtualAddress;
    if (load->slide) {
      status = SlideHeaderInMemory(memory, load->slide);
      if (EFI_ERROR(status)) return status;
    }
  }
  if (!load->dataPlaced && MachONameIs(segment.segname, "__DATA")) {
    load->dataPlaced = true;
    load->dataPhysical = physical;
    load->dataSize = segment.vmsize;
  }
  if (!load->linkeditPlaced && MachONameIs(segment.segname, "__LINKEDIT")) {
    load->linkeditPlaced = true;
    load->linkedit = {physical, segment.fileoff, fromFile};
  }
  UpdateKernelRange(info, virtualAddress, placedSize);
  return EFI_SUCCESS;
}

bool MachOPlacedSegmentHolds(const MachOLoadState &load, UINT64 physical, UINT64 length) {
  if (load.dataPlaced && physical >= load.dataPhysical &&
      RangeFits(physical - load.dataPhysical, length, load.dataSize))
    return true;
  // Segments before the current command are the ones placed so far.
  MachOCommandWalk walk = MachOWalkStart(load.commands, load.currentOffset, load.commandCount);
  while (MachOWalkNext(&walk) == MachOStep::Command) {
    if (walk.cmd != LC_SEGMENT_64) continue;
    const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(MachOWalkCommand(walk));
    if (segment.vmsize == 0) continue;
    const UINT64 start = KernelVirtualToPhysical(segment.vmaddr + load.slide);
    if (physical >= start && RangeFits(physical - start, length, segment.vmsize)) return true;
  }
  return false;
}
