/*
 * Turns an image description into file bytes in two stages, layout first and contents second.
 * WriteImage takes the size of the header and load commands from HeaderSize, gives each segment a
 * file offset, places the linkedit contents behind them, and then builds the commands from the
 * placed segments. Offsets are fixed before a command is written, so HeaderSize and the emitting
 * code must agree on every command's size. Failures come back as text in Written::error with no
 * bytes. WriteUniversal is a separate step that packs finished images into one file.
 */
#include "tools/lib/macho_writer.h"

#include <algorithm>
#include <cstring>

#include "tools/lib/macho_records32.h"

namespace macho {
namespace {

constexpr uint8_t kTypeMask = 0x0E;

// Grows the buffer with zeros when the record ends past it and otherwise overwrites in place, so
// it serves both appending and patching. The bytes are copied as they lie in memory, so padding or
// byte order in T would reach the file.
template <typename T>
void PutRecord(Bytes &out, size_t offset, const T &record) {
  if (out.size() < offset + sizeof record) out.resize(offset + sizeof record);
  std::memcpy(out.data() + offset, &record, sizeof record);
}

template <typename T>
void AppendRecord(Bytes &out, const T &record) {
  PutRecord(out, out.size(), record);
}

// An alignment of 0 or 1 leaves value as it is, which also avoids dividing by zero. Otherwise 4097
// aligned to 4096 becomes 8192, and 4096 stays 4096.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

bool FitsName(const std::string &name) { return name.size() <= 16; }

// A name of exactly 16 characters fills the field and has no terminating zero. Longer ones would
// be cut here, so WriteImage rejects them beforehand.
void CopyName(CHAR8 (&field)[16], const std::string &name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
}

// HeaderSize and WriteImage both ask this, which keeps the space reserved for the three extra
// commands equal to what is written.
bool NeedsLinkedit(const Image &image) {
  return image.symbolTable || !image.symbols.empty() || !image.localRelocations.empty();
}

uint32_t HeaderRecordSize(const Image &image) { return image.is64 ? sizeof(MachOHeader64) : sizeof(MachOHeader32); }

uint32_t SegmentCommandSize(const Image &image, size_t sectionCount) {
  return image.is64 ? sizeof(MachOSegmentCommand64) + sectionCount * sizeof(MachOSection64)
                    : sizeof(MachOSegmentCommand32) + sectionCount * sizeof(MachOSection32);
}

uint32_t ThreadCommandSize(const Thread &thread) { return sizeof(MachOThreadCommand) + 4 * thread.state.size(); }

// Locals (and debugging entries) first, then defined externals, then undefined ones: the
// order LC_DYSYMTAB describes.
int SymbolGroup(const Symbol &symbol) {
  // In a debugging entry the whole type byte is a code, so its N_EXT bit does not make it
  // external.
  if (!(symbol.type & N_EXT) || (symbol.type & N_STAB)) return 0;
  return (symbol.type & kTypeMask) == N_UNDF ? 2 : 1;
}

// Offsets count from the start of bytes until WriteImage adds the segment's file offset.
// groupCounts is indexed by the result of SymbolGroup.
struct LinkeditContents {
  Bytes bytes;
  uint32_t symbolsOffset = 0;
  uint32_t stringsOffset = 0;
  uint32_t stringsSize = 0;
  uint32_t groupCounts[3] = {};
};

// Lays out relocations, then symbols, then strings. On false, *error is set and *out is left
// partly filled.
bool BuildLinkedit(const Image &image, LinkeditContents *out, std::string *error) {
  for (const Relocation &r : image.localRelocations) {
    MachORelocation entry = {r.address, RelocInfo(r.symbolNumber, r.pcRelative, r.length, r.external, r.type)};
    AppendRecord(out->bytes, entry);
  }
  std::vector<Symbol> ordered = image.symbols;
  // The stable sort keeps the caller's order within a group, but a symbol's index in the file can
  // still differ from its index in image.symbols.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Symbol &a, const Symbol &b) { return SymbolGroup(a) < SymbolGroup(b); });
  Bytes strings(1, 0);  // index 0 is the empty name
  out->bytes.resize(AlignUp(out->bytes.size(), 8));
  out->symbolsOffset = out->bytes.size();
  for (const Symbol &s : ordered) {
    ++out->groupCounts[SymbolGroup(s)];
    uint32_t nameIndex = 0;
    if (!s.name.empty()) {
      // Taken before the name is appended: if the first name is "abc" it gets index 1, and the
      // next one gets index 5.
      nameIndex = strings.size();
      strings.insert(strings.end(), s.name.begin(), s.name.end());
      strings.push_back(0);
    }
    if (image.is64) {
      AppendRecord(out->bytes, MachONlist64{nameIndex, s.type, s.section, s.description, s.value});
    } else {
      if (s.value > UINT32_MAX) {
        *error = "symbol " + s.name + ": value does not fit a 32-bit image";
        return false;
      }
      AppendRecord(out->bytes, MachONlist32{nameIndex, s.type, s.section, s.description, static_cast<UINT32>(s.value)});
    }
  }
  // The padding counts as part of the table, so 5 bytes of strings are reported as 8.
  strings.resize(AlignUp(strings.size(), 8));
  out->stringsOffset = out->bytes.size();
  out->stringsSize = strings.size();
  out->bytes.insert(out->bytes.end(), strings.begin(), strings.end());
  return true;
}

// A segment with its file offset and memory size settled. sections points into the caller's Image,
// and is null for __LINKEDIT.
struct PlacedSegment {
  std::string name;
  uint64_t address;
  uint64_t memorySize;
  uint64_t fileOffset;
  uint64_t fileSize;
  uint32_t maxProtection;
  uint32_t initialProtection;
  const std::vector<Section> *sections;
};

uint64_t DefaultMemorySize(const Segment &segment) {
  uint64_t extent = segment.data.size();
  // A zero-fill section can reach past the data: with 0x1800 bytes of data, one that starts 0x2000
  // into the segment and is 0x100 long makes the extent 0x2100 before rounding. Sections below the
  // segment are skipped because the subtraction would wrap; CheckSections reports them afterwards.
  for (const Section &s : segment.sections)
    if (s.zeroFill && s.address >= segment.address) extent = std::max(extent, s.address - segment.address + s.size);
  return PageRoundUp(extent);
}

bool CheckSections(const Segment &segment, uint64_t memorySize, uint32_t headerSize, std::string *error) {
  for (const Section &s : segment.sections) {
    const std::string where = "section " + segment.name + "," + s.name;
    if (!FitsName(s.name)) {
      *error = where + ": name longer than 16 characters";
      return false;
    }
    if (s.address < segment.address) {
      *error = where + ": starts before its segment";
      return false;
    }
    const uint64_t start = s.address - segment.address;
    // Zero-fill sections need room in memory alone, while the others must be backed by bytes in
    // data.
    const uint64_t limit = s.zeroFill ? memorySize : segment.data.size();
    // Comparing the size with the room left cannot overflow, as start + size could. With limit
    // 0x1000 and start 0xF00, up to 0x100 bytes fit.
    if (start > limit || s.size > limit - start) {
      *error = where + (s.zeroFill ? ": runs past its segment's memory" : ": runs past its segment's data");
      return false;
    }
    // Empty and zero-fill sections own no file bytes, so writing the header cannot damage them.
    if (segment.holdsHeader && !s.zeroFill && s.size && start < headerSize) {
      *error = where + ": overlaps the header and load commands";
      return false;
    }
  }
  return true;
}

// The 32-bit and 64-bit segment commands carry the same fields at different widths.
template <typename Command>
Command SegmentCommand(uint32_t cmd, uint32_t cmdsize, const PlacedSegment &segment, size_t sectionCount) {
  // Starting from zero leaves flags at 0. The 32-bit form narrows addresses and offsets without
  // notice, so WriteImage checks their ranges before it emits commands.
  Command command = {};
  command.cmd = cmd;
  command.cmdsize = cmdsize;
  CopyName(command.segname, segment.name);
  command.vmaddr = segment.address;
  command.vmsize = segment.memorySize;
  command.fileoff = segment.fileOffset;
  command.filesize = segment.fileSize;
  command.maxprot = segment.maxProtection;
  command.initprot = segment.initialProtection;
  command.nsects = static_cast<uint32_t>(sectionCount);
  return command;
}

void EmitSegment(const Image &image, const PlacedSegment &segment, Bytes &commands) {
  // __LINKEDIT has no section list; the empty vector lets it take the same path with nsects 0.
  const std::vector<Section> empty;
  const std::vector<Section> &sections = segment.sections ? *segment.sections : empty;
  const uint32_t cmdsize = SegmentCommandSize(image, sections.size());
  if (image.is64)
    AppendRecord(commands, SegmentCommand<MachOSegmentCommand64>(LC_SEGMENT_64, cmdsize, segment, sections.size()));
  else
    AppendRecord(commands, SegmentCommand<MachOSegmentCommand32>(LC_SEGMENT, cmdsize, segment, sections.size()));
  for (const Section &s : sections) {
    // The distance from the segment's start is the same in memory and in the file: for a segment
    // at address 0x1000 and file offset 0x2000, a section at 0x1200 gets 0x2200.
    const uint32_t offset = s.zeroFill ? 0 : segment.fileOffset + (s.address - segment.address);
    const uint32_t flags = s.flags | (s.zeroFill ? S_ZEROFILL : 0);
    if (image.is64) {
      MachOSection64 record = {};
      CopyName(record.sectname, s.name);
      CopyName(record.segname, segment.name);
      record.addr = s.address;
      record.size = s.size;
      record.offset = offset;
      record.align = s.alignLog2;
      record.flags = flags;
      AppendRecord(commands, record);
    } else {
      MachOSection32 record = {};
      CopyName(record.sectname, s.name);
      CopyName(record.segname, segment.name);
      record.addr = s.address;
      record.size = s.size;
      record.offset = offset;
      record.align = s.alignLog2;
      record.flags = flags;
      AppendRecord(commands, record);
    }
  }
}

}  // namespace

Thread X86ThreadState64(uint64_t rip) {
  Thread thread{x86_THREAD_STATE64, std::vector<uint32_t>(x86_THREAD_STATE64_COUNT, 0)};
  // The state is an array of 32-bit words, so rip takes two, low half first: 0xFFFFFF8000200000 is
  // stored as 0x00200000, then 0xFFFFFF80. The other registers stay zero.
  const size_t ripWord = __builtin_offsetof(MachOX86ThreadState64, rip) / 4;
  thread.state[ripWord] = static_cast<uint32_t>(rip);
  thread.state[ripWord + 1] = static_cast<uint32_t>(rip >> 32);
  return thread;
}

Thread X86ThreadState32(uint32_t eip) {
  Thread thread{x86_THREAD_STATE32, std::vector<uint32_t>(x86_THREAD_STATE32_COUNT, 0)};
  thread.state[kThreadState32EipIndex] = eip;
  return thread;
}

std::optional<uint32_t> Layout::CommandOffset(uint32_t cmd, size_t index) const {
  // The index goes down on matching commands alone, because && tests cmd first. With index 1 the
  // first match lowers it to 0 and the second is returned.
  for (const Command &c : commands)
    if (c.cmd == cmd && index-- == 0) return c.offset;
  return std::nullopt;
}

uint32_t HeaderSize(const Image &image) {
  uint32_t size = HeaderRecordSize(image);
  for (const Segment &s : image.segments) size += SegmentCommandSize(image, s.sections.size());
  if (NeedsLinkedit(image))
    size += SegmentCommandSize(image, 0) + sizeof(MachOSymtabCommand) + sizeof(MachODysymtabCommand);
  if (image.thread) size += ThreadCommandSize(*image.thread);
  // Counts the real body length even when cmdsize is overridden, since that is how many bytes get
  // written.
  for (const RawCommand &r : image.extraCommands) size += sizeof(MachOLoadCommand) + r.body.size();
  return size;
}

Written WriteImage(const Image &image) {
  Written out;
  // Returns a copy of out without bytes. The layout may already be partly filled, so callers
  // should test ok() before using it.
  auto fail = [&out](const std::string &message) {
    out.error = message;
    out.bytes.clear();
    return out;
  };
  const uint32_t headerSize = HeaderSize(image);
  out.layout.headerSize = headerSize;

  // File offsets: the header's segment starts the file, the others follow in order.
  std::vector<PlacedSegment> placed;
  // The first free byte of the file. Starting behind the header keeps segment data off it even
  // when no segment holds the header.
  uint64_t cursor = headerSize;
  const Segment *headerHolder = nullptr;
  // The holder may stand anywhere in the list, so it is found before the other segments get their
  // offsets.
  for (const Segment &s : image.segments) {
    if (!FitsName(s.name)) return fail("segment " + s.name + ": name longer than 16 characters");
    if (!s.holdsHeader) continue;
    if (headerHolder) return fail("segments " + headerHolder->name + " and " + s.name + " both hold the header");
    if (s.data.size() < headerSize) return fail("segment " + s.name + ": no room for the header and load commands");
    headerHolder = &s;
    cursor = s.data.size();
  }
  for (const Segment &s : image.segments) {
    const uint64_t memorySize = s.memorySize ? *s.memorySize : DefaultMemorySize(s);
    if (!CheckSections(s, memorySize, headerSize, &out.error)) return fail(out.error);
    // Stays 0 for the holder, which starts the file, and for segments without data, which take no
    // file space.
    uint64_t fileOffset = 0;
    if (!s.holdsHeader && !s.data.empty()) {
      fileOffset = AlignUp(cursor, image.fileAlignment);
      cursor = fileOffset + s.data.size();
    }
    placed.push_back(
        {s.name, s.address, memorySize, fileOffset, s.data.size(), s.maxProtection, s.initialProtection, &s.sections});
  }

  LinkeditContents linkedit;
  uint64_t linkeditFileOffset = 0;
  if (NeedsLinkedit(image)) {
    if (!BuildLinkedit(image, &linkedit, &out.error)) return fail(out.error);
    uint64_t top = 0;
    // Segments need not be listed by address, so the highest end is searched for instead of taking
    // the last one.
    for (const PlacedSegment &p : placed) top = std::max(top, p.address + p.memorySize);
    const uint64_t address = image.linkeditAddress ? image.linkeditAddress : PageRoundUp(top);
    linkeditFileOffset = AlignUp(cursor, image.fileAlignment);
    cursor = linkeditFileOffset + linkedit.bytes.size();
    placed.push_back({"__LINKEDIT", address, PageRoundUp(linkedit.bytes.size()), linkeditFileOffset,
                      linkedit.bytes.size(), 1, 1, nullptr});
    out.layout.linkeditAddress = address;
    out.layout.relocationsOffset = linkeditFileOffset;
    out.layout.symbolsOffset = linkeditFileOffset + linkedit.symbolsOffset;
    out.layout.stringsOffset = linkeditFileOffset + linkedit.stringsOffset;
    out.layout.stringsSize = linkedit.stringsSize;
  }
  // The cursor is now the end of the file, so this one check covers the offsets and sizes stored
  // in 32 bits below.
  if (cursor > UINT32_MAX) return fail("the image would be larger than 4 GiB");
  if (!image.is64) {
    // The subtraction avoids overflow in address + size: at 0xFFFFF000 a segment may have at most
    // 0xFFF bytes.
    for (const PlacedSegment &p : placed)
      if (p.address > UINT32_MAX || p.memorySize > UINT32_MAX - p.address)
        return fail("segment " + p.name + ": address does not fit a 32-bit image");
  }
  for (const PlacedSegment &p : placed) out.layout.segmentFileOffsets.push_back(p.fileOffset);

  // Load commands.
  Bytes commands;
  // Call once per command, before appending its bytes: the recorded offset is the current end of
  // commands, and the header's command count is the length of this list.
  auto begin = [&](uint32_t cmd) {
    out.layout.commands.push_back({cmd, HeaderRecordSize(image) + uint32_t(commands.size())});
  };
  auto emitRaw = [&](const RawCommand &r) {
    begin(r.cmd);
    // An overriding cmdsize changes the stored field but not the number of body bytes that follow,
    // so the two can disagree on purpose.
    AppendRecord(commands, MachOLoadCommand{r.cmd, r.cmdsize.value_or(sizeof(MachOLoadCommand) + r.body.size())});
    commands.insert(commands.end(), r.body.begin(), r.body.end());
  };
  for (const RawCommand &r : image.extraCommands)
    if (r.first) emitRaw(r);
  for (const PlacedSegment &p : placed) {
    begin(image.is64 ? LC_SEGMENT_64 : LC_SEGMENT);
    EmitSegment(image, p, commands);
  }
  if (NeedsLinkedit(image)) {
    const uint32_t symbolCount = image.symbols.size();
    begin(LC_SYMTAB);
    AppendRecord(commands, MachOSymtabCommand{LC_SYMTAB, sizeof(MachOSymtabCommand),
                                              uint32_t(symbolCount ? out.layout.symbolsOffset : 0), symbolCount,
                                              out.layout.stringsOffset, linkedit.stringsSize});
    MachODysymtabCommand dysymtab = {};
    dysymtab.cmd = LC_DYSYMTAB;
    dysymtab.cmdsize = sizeof dysymtab;
    // The groups lie one after another in the table, so each start is the sum of the counts before
    // it. Counts of 3, 2 and 1 give iextdefsym 3 and iundefsym 5, while ilocalsym stays 0.
    dysymtab.nlocalsym = linkedit.groupCounts[0];
    dysymtab.iextdefsym = linkedit.groupCounts[0];
    dysymtab.nextdefsym = linkedit.groupCounts[1];
    dysymtab.iundefsym = linkedit.groupCounts[0] + linkedit.groupCounts[1];
    dysymtab.nundefsym = linkedit.groupCounts[2];
    dysymtab.nlocrel = image.localRelocations.size();
    dysymtab.locreloff = dysymtab.nlocrel ? out.layout.relocationsOffset : 0;
    begin(LC_DYSYMTAB);
    AppendRecord(commands, dysymtab);
  }
  if (image.thread) {
    begin(LC_UNIXTHREAD);
    const Thread &t = *image.thread;
    AppendRecord(commands, MachOThreadCommand{LC_UNIXTHREAD, ThreadCommandSize(t), t.flavor, uint32_t(t.state.size())});
    for (uint32_t word : t.state) AppendRecord(commands, word);
  }
  for (const RawCommand &r : image.extraCommands)
    if (!r.first) emitRaw(r);

  // The file: segment contents, then the header written over the start of its segment.
  out.bytes.assign(cursor, 0);
  // placed holds the image's segments in the same order, with __LINKEDIT after them, so one index
  // fits both lists. The header and commands must be copied later than this, or the holder's data
  // would overwrite them.
  for (size_t i = 0; i < image.segments.size(); ++i) {
    const Bytes &data = image.segments[i].data;
    std::copy(data.begin(), data.end(), out.bytes.begin() + placed[i].fileOffset);
  }
  std::copy(linkedit.bytes.begin(), linkedit.bytes.end(), out.bytes.begin() + linkeditFileOffset);
  const uint32_t commandCount = out.layout.commands.size();
  if (image.is64) {
    PutRecord(out.bytes, 0,
              MachOHeader64{MH_MAGIC_64, image.cpuType, image.cpuSubtype, image.fileType, commandCount,
                            uint32_t(commands.size()), image.flags, 0});
  } else {
    PutRecord(out.bytes, 0,
              MachOHeader32{MH_MAGIC, image.cpuType, image.cpuSubtype, image.fileType, commandCount,
                            uint32_t(commands.size()), image.flags});
  }
  std::copy(commands.begin(), commands.end(), out.bytes.begin() + HeaderRecordSize(image));
  return out;
}

Written WriteUniversal(const std::vector<Slice> &slices, ByteOrder order) {
  Written out;
  // Relies on a little-endian host: for Big, 12 is swapped to 0x0C000000, which is stored as the
  // bytes 00 00 00 0C.
  auto inOrder = [order](uint32_t value) { return order == ByteOrder::Big ? __builtin_bswap32(value) : value; };
  uint64_t cursor = sizeof(FatHeader) + slices.size() * sizeof(FatArch);
  std::vector<uint64_t> offsets;
  for (const Slice &s : slices) {
    if (s.alignLog2 > 15) {
      out.error = "slice alignment above 2^15";
      return out;
    }
    // With two slices the header and table end at 8 + 2 * 20 = 48, so a first slice with alignLog2
    // 12 starts at 4096. The gap stays zero.
    offsets.push_back(AlignUp(cursor, uint64_t(1) << s.alignLog2));
    cursor = offsets.back() + s.image.size();
  }
  // Offsets and sizes are 32-bit fields, and none can exceed the final cursor.
  if (cursor > UINT32_MAX) {
    out.error = "the universal file would be larger than 4 GiB";
    return out;
  }
  out.bytes.assign(cursor, 0);
  PutRecord(out.bytes, 0, FatHeader{inOrder(FAT_MAGIC), inOrder(uint32_t(slices.size()))});
  for (size_t i = 0; i < slices.size(); ++i) {
    const Slice &s = slices[i];
    PutRecord(out.bytes, sizeof(FatHeader) + i * sizeof(FatArch),
              FatArch{inOrder(s.cpuType), inOrder(s.cpuSubtype), inOrder(uint32_t(offsets[i])),
                      inOrder(uint32_t(s.image.size())), inOrder(s.alignLog2)});
    std::copy(s.image.begin(), s.image.end(), out.bytes.begin() + offsets[i]);
  }
  return out;
}

}  // namespace macho
