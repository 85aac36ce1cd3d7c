// Reading an image that LoadMachO placed: its header lies at the start of __TEXT, with
// the commands inside the placed segment (the loader made sure of that).
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "loader/macho.h"
#include "loader/macho_load_state.h"

namespace {

// Walks the load commands of an image already in kernel memory, to hand out its segments and
// sections one by one and to find a symbol's value by name. Segment queries and the symbol lookup
// begin a new walk at the header, so no cursor is kept between calls: the caller passes back the
// pointer it got last. Those pointers lead into the image itself, not to copies. A header with
// another magic gives a walk over no commands, which callers see as nothing found.
MachOCommandWalk HeaderWalk(const MachOHeader64 *header) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(header);
  const MachOHeader64 fields = ReadRecord<MachOHeader64>(bytes);
  if (fields.magic != MH_MAGIC_64) return MachOWalkStart(nullptr, 0, 0);
  return MachOWalkStart(bytes + sizeof fields, fields.sizeofcmds, fields.ncmds);
}

// The next segment command whose sections fit inside it; null at the end of the commands
// or at one that does not fit.
const MachOSegmentCommand64 *NextSegment(MachOCommandWalk *walk) {
  while (MachOWalkNext(walk) == MachOStep::Command) {
    if (walk->cmd != LC_SEGMENT_64) continue;
    // The size is checked before nsects is read, since a shorter command may not hold that field.
    // A command that does not fit ends the iteration rather than being skipped.
    if (walk->cmdsize < sizeof(MachOSegmentCommand64)) return nullptr;
    const auto *segment = reinterpret_cast<const MachOSegmentCommand64 *>(MachOWalkCommand(*walk));
    return MachOSegmentCommandFits(walk->cmdsize, segment->nsects) ? segment : nullptr;
  }
  return nullptr;
}

}  // namespace

const MachOSegmentCommand64 *MachOFirstSegment(const MachOHeader64 *header) {
  if (!header) return nullptr;
  MachOCommandWalk walk = HeaderWalk(header);
  return NextSegment(&walk);
}

const MachOSegmentCommand64 *MachONextSegment(const MachOHeader64 *header, const MachOSegmentCommand64 *segment) {
  if (!header || !segment) return nullptr;
  // Walking again from the start keeps to ncmds and only accepts a command of this header.
  MachOCommandWalk walk = HeaderWalk(header);
  // Each call repeats the walk up to the given segment, so visiting them all costs quadratic time
  // in the number of commands.
  for (const MachOSegmentCommand64 *s = NextSegment(&walk); s; s = NextSegment(&walk))
    if (s == segment) return NextSegment(&walk);
  return nullptr;
}

const MachOSection64 *MachOFirstSection(const MachOSegmentCommand64 *segment) {
  // Without this, a segment with no sections would yield a pointer to whatever follows its
  // command.
  if (!segment || segment->nsects == 0 || !MachOSegmentCommandFits(segment->cmdsize, segment->nsects)) return nullptr;
  return reinterpret_cast<const MachOSection64 *>(segment + 1);
}

const MachOSection64 *MachONextSection(const MachOSegmentCommand64 *segment, const MachOSection64 *section) {
  const MachOSection64 *first = MachOFirstSection(segment);
  if (!first || section < first) return nullptr;
  const UINTN index = static_cast<UINTN>(section - first);
  // With nsects 3, the section at index 1 leads to index 2, and index 2 leads to null.
  return index + 1 < segment->nsects ? section + 1 : nullptr;
}

// Gives the value of the first entry with this name. 0 means not found, but a symbol whose value
// is 0 looks the same.
UINT64 FindSymbolValue(const KernelImageInfo *info, const CHAR8 *name) {
  if (!info || !info->textPhysical || !name) return 0;
  MachOCommandWalk walk = HeaderWalk(static_cast<const MachOHeader64 *>(PhysToPtr(info->textPhysical)));
  bool haveLinkedit = false;
  MachOLinkedit linkedit = {};
  bool haveSymtab = false;
  MachOSymtabCommand symtab = {};
  while (MachOWalkNext(&walk) == MachOStep::Command) {
    const UINT8 *command = MachOWalkCommand(walk);
    if (walk.cmd == LC_SEGMENT_64 && !haveLinkedit && walk.cmdsize >= sizeof(MachOSegmentCommand64)) {
      const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(command);
      if (!MachONameIs(segment.segname, "__LINKEDIT")) continue;
      // Bytes past the smaller size did not come from the file: with vmsize 0x5000 and filesize
      // 0x4800, tables must end within the first 0x4800.
      const UINT64 fromFile = segment.vmsize < segment.filesize ? segment.vmsize : segment.filesize;
      // The loader added the slide to vmaddr in this header, so masking it gives the physical
      // place directly.
      linkedit = {KernelVirtualToPhysical(segment.vmaddr), segment.fileoff, fromFile};
      haveLinkedit = true;
    } else if (walk.cmd == LC_SYMTAB && !haveSymtab && walk.cmdsize >= sizeof(MachOSymtabCommand)) {
      symtab = ReadRecord<MachOSymtabCommand>(command);
      haveSymtab = true;
    }
  }
  // Both commands are collected first because they may come in either order.
  if (!haveLinkedit || !haveSymtab) return 0;
  const UINT8 *symbols =
      MachOLinkeditBytes(linkedit, symtab.symoff, static_cast<UINT64>(symtab.nsyms) * sizeof(MachONlist64));
  const UINT8 *strings = MachOLinkeditBytes(linkedit, symtab.stroff, symtab.strsize);
  if (!symbols || !strings) return 0;
  for (UINT32 i = 0; i < symtab.nsyms; ++i) {
    const MachONlist64 symbol = ReadRecord<MachONlist64>(symbols + static_cast<UINTN>(i) * sizeof symbol);
    const CHAR8 *symbolName = MachOStringAt(strings, symtab.strsize, symbol.n_strx);
    if (symbolName && StrCompare(symbolName, name) == 0) return symbol.n_value;
  }
  return 0;
}
