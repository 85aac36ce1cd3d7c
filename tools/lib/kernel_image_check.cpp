/*
 * Tells whether a file can serve as an x86-64 kernel, returning the first problem in words or an
 * empty string. CheckKernelImage passes a file without a universal header whole to CheckSlice;
 * otherwise it passes the part named by the first x86-64 entry. CheckSlice tests the header and
 * then walks the load commands, checking sizes before it reads a record.
 */
#include "tools/lib/kernel_image_check.h"

#include "loader/macho_commands.h"
#include "loader/macho_format.h"

namespace kimage {
namespace {

// Universal headers are stored big-endian, so a little-endian host sees FAT_CIGAM and has to swap
// each field it uses.
uint32_t Swap(uint32_t value, bool swapped) { return swapped ? __builtin_bswap32(value) : value; }

// The same checks, in the same order, as the loader's placing of an image.
std::string CheckSlice(const uint8_t *image, uint64_t size) {
  if (size < sizeof(MachOHeader64)) return "too short for a 64-bit Mach-O header";
  const MachOHeader64 header = ReadRecord<MachOHeader64>(image);
  if (header.magic == MH_MAGIC) return "a 32-bit Mach-O image, not a 64-bit kernel";
  if (header.magic != MH_MAGIC_64) return "not a Mach-O image or a universal file";
  if (header.cputype != CPU_TYPE_X86_64) return "a Mach-O image for another processor than x86-64";
  if (!RangeFits(sizeof header, header.sizeofcmds, size)) return "its load commands run past the end of the file";
  MachOCommandWalk walk = MachOWalkStart(image + sizeof header, header.sizeofcmds, header.ncmds);
  bool entry = false, segments = false;
  for (;;) {
    const MachOStep step = MachOWalkNext(&walk);
    if (step == MachOStep::End) break;
    if (step == MachOStep::Malformed) return "a malformed load command";
    const uint8_t *command = MachOWalkCommand(walk);
    if (walk.cmd == LC_SEGMENT_64) {
      if (walk.cmdsize < sizeof(MachOSegmentCommand64)) return "a segment command too short";
      const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(command);
      if (!MachOSegmentCommandFits(walk.cmdsize, segment.nsects)) return "a segment command too short for its sections";
      // File offsets count from the start of the image, so size is that of the slice and not of a
      // universal file around it.
      if (!RangeFits(segment.fileoff, segment.filesize, size)) return "a segment runs past the end of the file";
      segments = true;
    } else if (walk.cmd == LC_UNIXTHREAD) {
      // Checked in two steps: first that the flavor can be read, then, once it is the 64-bit one,
      // that the whole state is there.
      if (walk.cmdsize < kThreadFlavorEnd) return "a thread command too short";
      if (ReadRecord<uint32_t>(command + __builtin_offsetof(MachOThreadCommand, flavor)) != x86_THREAD_STATE64)
        return "not a 64-bit thread state";
      if (walk.cmdsize < kThreadCommandMinSize) return "a thread command too short";
      entry = true;
    }
  }
  if (!segments) return "no segments";
  if (!entry) return "no entry point (thread command)";
  return "";
}

}  // namespace

std::string CheckKernelImage(const std::vector<uint8_t> &file) {
  if (file.empty()) return "empty";
  if (file.size() < sizeof(FatHeader)) return "too short for a kernel";
  const FatHeader universal = ReadRecord<FatHeader>(file.data());
  if (universal.magic != FAT_MAGIC && universal.magic != FAT_CIGAM) return CheckSlice(file.data(), file.size());
  const bool swapped = universal.magic == FAT_CIGAM;
  const uint32_t count = Swap(universal.nfat_arch, swapped);
  // The product is formed in 64 bits because a large count would overflow 32 and slip through.
  if (!RangeFits(sizeof(FatHeader), static_cast<uint64_t>(count) * sizeof(FatArch), file.size()))
    return "its universal entries run past the end of the file";
  for (uint32_t i = 0; i < count; ++i) {
    const FatArch entry = ReadRecord<FatArch>(file.data() + sizeof(FatHeader) + i * sizeof(FatArch));
    // The first x86-64 entry decides; when it fails, later ones are not tried.
    if (Swap(entry.cputype, swapped) != CPU_TYPE_X86_64) continue;
    const uint32_t offset = Swap(entry.offset, swapped), size = Swap(entry.size, swapped);
    if (size == 0) return "its x86-64 entry is empty";
    if (!RangeFits(offset, size, file.size())) return "its x86-64 entry runs past the end of the file";
    const std::string problem = CheckSlice(file.data() + offset, size);
    return problem.empty() ? "" : "its x86-64 image: " + problem;
  }
  // A universal file with no entries at all ends here too.
  return "a universal file without an x86-64 image";
}

}  // namespace kimage
