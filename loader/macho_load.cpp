// LoadMachO: reads the header and load commands of the x86-64 image and handles the
// commands in file order; segments go to kernel memory, the rest refers to them.
#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "console/console.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "loader/kernel_slide_fit.h"
#include "loader/macho.h"
#include "loader/macho_load_state.h"

namespace {

// Reads exactly length bytes; a short read means the image is cut off.
[[nodiscard]] EFI_STATUS ReadImageBytes(FileHandle *file, void *buffer, UINTN length) {
  UINTN got = 0;
  const EFI_STATUS status = FileRead(file, buffer, length, &got, false);
  if (EFI_ERROR(status)) return status;
  return got == length ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

[[nodiscard]] EFI_STATUS HandleThread(MachOLoadState *load, const UINT8 *command, UINT32 cmdsize) {
  if (cmdsize < kThreadFlavorEnd) return EFI_LOAD_ERROR;
  const MachOThreadCommand thread = ReadRecord<MachOThreadCommand>(command);
  if (thread.flavor != x86_THREAD_STATE64) {
    ConsolePrint("Only 64-bit version of LC_UNIXTHREAD is supported.\n");
    return EFI_LOAD_ERROR;
  }
  if (cmdsize < kThreadCommandMinSize) return EFI_LOAD_ERROR;
  const UINT64 rip = ReadRecord<UINT64>(command + kThreadCommandRipOffset);
  load->info->entryVirtual = load->slide + rip;
  load->info->entryPhysical = KernelVirtualToPhysical(load->info->entryVirtual);
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS HandleCommand(MachOLoadState *load, const MachOCommandWalk &walk) {
  const UINT8 *command = MachOWalkCommand(walk);
  switch (walk.cmd) {
    case LC_SEGMENT_64: {
      if (walk.cmdsize < sizeof(MachOSegmentCommand64)) return EFI_LOAD_ERROR;
      const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(command);
      if (!MachOSegmentCommandFits(walk.cmdsize, segment.nsects)) return EFI_LOAD_ERROR;
      return MachOPlaceSegment(load, segment);
    }
    case LC_SYMTAB:
      if (walk.cmdsize < sizeof(MachOSymtabCommand)) return EFI_LOAD_ERROR;
      return MachOApplySymbolTable(load, ReadRecord<MachOSymtabCommand>(command));
    case LC_DYSYMTAB:
      if (walk.cmdsize < sizeof(MachODysymtabCommand)) return EFI_LOAD_ERROR;
      return MachOApplyLocalRelocations(load, ReadRecord<MachODysymtabCommand>(command));
    case LC_UNIXTHREAD:
      return HandleThread(load, command, walk.cmdsize);
    default:
      return EFI_SUCCESS;  // nothing else matters for placing the image
  }
}

// Gives back the kernel memory of a load that failed: the bare kernel, tried after a
// failed cache, needs the same addresses.
struct PlacedSegmentsGuard {
  MachOLoadState *load;
  UINT32 commandBytes;
  KernelMemoryBounds bounds;
  bool keep;

  ~PlacedSegmentsGuard() {
    if (keep) return;
    if (load->inPlace) MachOReleaseInPlace(load->inPlace, true);
    UINT32 left = load->placedSegments;
    MachOCommandWalk walk = MachOWalkStart(load->commands, commandBytes, load->commandCount);
    while (left && MachOWalkNext(&walk) == MachOStep::Command) {
      if (walk.cmd != LC_SEGMENT_64 || walk.cmdsize < sizeof(MachOSegmentCommand64)) continue;
      const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(MachOWalkCommand(walk));
      if (segment.vmsize == 0) continue;
      PageFree(KernelVirtualToPhysical(segment.vmaddr + load->slide));
      --left;
    }
    KernelMemoryRestoreBounds(bounds);
  }
};

// Frees, on every exit, the pages that held the parts of a produced image between its
// in-place segments, and the pool copy of one that could not be produced in place.
struct ProducedImageGuard {
  MachOInPlace *inPlace;
  UINT8 *pooled;
  ~ProducedImageGuard() {
    MachOReleaseInPlace(inPlace, false);
    PoolFree(pooled);
  }
};

[[nodiscard]] EFI_STATUS LoadImage(FileHandle *file, const MachOImageProducer *producer, KernelImageInfo *info) {
  if (!file || !info) return EFI_INVALID_PARAMETER;
  // The slice selection reads from the current position.
  EFI_STATUS status = FileSeek(file, 0);
  if (EFI_ERROR(status)) return status;
  UINT64 sliceOffset = 0;
  UINT32 sliceSize = 0;
  status = SelectMachOSlice(file, &sliceOffset, &sliceSize);
  if (EFI_ERROR(status)) return status;
  if (sliceSize == 0) return EFI_NOT_FOUND;
  UINT64 fileSize = 0;
  status = FileGetSize(file, &fileSize);
  if (EFI_ERROR(status)) return status;
  if (!RangeFits(sliceOffset, sliceSize, fileSize)) return EFI_LOAD_ERROR;

  MachOHeader64 header = {};
  status = ReadImageBytes(file, &header, kMachOHeaderCommonSize);
  if (EFI_ERROR(status)) return status;
  if (header.magic != MH_MAGIC_64) {
    ConsolePrint("Booting from 32-bit kernelcache is not supported.\n");
    return EFI_LOAD_ERROR;
  }
  UINT32 reserved = 0;
  status = ReadImageBytes(file, &reserved, sizeof reserved);
  if (EFI_ERROR(status)) return status;
  header.reserved = reserved;

  if (BootModeTest(BOOT_MODE_SLIDE) && !(header.flags & MH_PIE)) SetKernelSlide(false, 0);

  // The commands follow the header inside this image, not in whatever comes after it.
  if (!RangeFits(sizeof header, header.sizeofcmds, sliceSize)) return EFI_LOAD_ERROR;
  PoolPtr<UINT8> commands;
  if (header.sizeofcmds) {
    commands = PoolPtr<UINT8>::Allocate(header.sizeofcmds);
    if (!commands) return EFI_OUT_OF_RESOURCES;
    status = ReadImageBytes(file, commands.Get(), header.sizeofcmds);
    if (EFI_ERROR(status)) return status;
  }

  // A random slide that the free memory cannot hold is redrawn before any page is taken.
  FitRandomSlide(commands.Get(), header.sizeofcmds, header.ncmds);

  MachOLoadState load = {};
  load.file = file;
  load.info = info;
  load.sliceOffset = sliceOffset;
  load.sliceSize = sliceSize;
  load.slide = GetSlideOffset();
  load.headerSize = static_cast<UINT32>(sizeof header + header.sizeofcmds);
  load.commands = commands.Get();
  load.commandCount = header.ncmds;
  MachOInPlace inPlace = {};  // outlives both guards, which read it
  PlacedSegmentsGuard placed{&load, header.sizeofcmds, KernelMemorySaveBounds(), false};
  ProducedImageGuard produced{&inPlace, nullptr};
  if (producer) {
    // The file holds only the start of the image; its segments come from the image.
    load.sliceOffset = 0;
    load.sliceSize = producer->imageSize;
    status = MachOProduceImage(&load, *producer, &inPlace, &produced.pooled);
    if (EFI_ERROR(status)) return status;
  }
  MachOCommandWalk walk = MachOWalkStart(load.commands, header.sizeofcmds, load.commandCount);
  for (;;) {
    const MachOStep step = MachOWalkNext(&walk);
    if (step == MachOStep::End) break;
    if (step == MachOStep::Malformed) return EFI_LOAD_ERROR;
    load.currentOffset = walk.offset;
    status = HandleCommand(&load, walk);
    if (EFI_ERROR(status)) return status;
  }
  info->cpuType = header.cputype;
  placed.keep = true;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadMachO(FileHandle *file, KernelImageInfo *info) { return LoadImage(file, nullptr, info); }

EFI_STATUS LoadMachOProduced(FileHandle *file, const MachOImageProducer &producer, KernelImageInfo *info) {
  return LoadImage(file, &producer, info);
}
