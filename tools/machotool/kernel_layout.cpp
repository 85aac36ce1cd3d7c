/*
 * Turns a KernelInput into a macho::Image in memory. Pieces are sorted by address, checked for
 * overlap and grouped into segments, and empty sections are then added to reach the requested
 * numbers. Symbols and relocations refer to sections by number, so they are resolved after that.
 * Their count goes into the header size, which decides where __TEXT starts, so segment addresses
 * and file contents follow the symbols, and relocation offsets, measured from __DATA, come last. A
 * failure leaves its message in error and returns false.
 */
#include <algorithm>
#include <map>

#include "tools/machotool/kernel_input.h"

namespace machotool {
namespace {

// Protection bits: read 1, write 2, execute 4.
constexpr uint32_t kReadExecute = 5;
constexpr uint32_t kReadWrite = 3;

// The mask works because the page size is a power of two: with 4096, 0x201234 becomes 0x201000.
uint64_t PageFloor(uint64_t value) { return value & ~(macho::kPageSize - 1); }

std::string SectionLabel(const std::string &segment, const std::string &section) { return segment + "," + section; }

bool Fail(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

// One segment's sections from its pieces, in address order. A zero-fill piece below the
// end of the segment's file contents is stored as zeros in the file instead.
macho::Segment SegmentSkeleton(const std::string &name, std::vector<const Piece *> pieces) {
  macho::Segment segment;
  segment.name = name;
  segment.holdsHeader = name == "__TEXT";
  segment.initialProtection = name == "__TEXT" ? kReadExecute : kReadWrite;
  // The end of the last piece that has bytes. A segment's file contents are one run from its
  // start, so a gap inside that run has to exist in the file.
  uint64_t fileEnd = 0;
  for (const Piece *p : pieces)
    if (!p->bytes.empty()) fileEnd = std::max(fileEnd, p->address + p->bytes.size());
  for (const Piece *p : pieces) {
    macho::Section section;
    section.name = p->section;
    section.address = p->address;
    section.size = p->Size();
    // With data ending at 0x1300, a zero-fill piece at 0x1000 is stored as zeros, while one at
    // 0x1300 or above takes no file space.
    section.zeroFill = p->bytes.empty() && p->address >= fileEnd;
    section.alignLog2 = p->alignLog2;
    section.flags = p->code ? S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS : 0;
    segment.sections.push_back(section);
  }
  return segment;
}

// Puts empty sections before the named one until it has the asked-for number.
bool ApplyOrdinals(const std::vector<OrdinalRequest> &requests, macho::Image *image, std::string *error) {
  std::vector<OrdinalRequest> sorted = requests;
  // Lowest number first, so that the pads an earlier request added are already counted when a
  // higher number is worked out.
  std::sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.ordinal < b.ordinal; });
  // Runs on across requests, which keeps the pad names distinct.
  int padCount = 0;
  for (const OrdinalRequest &request : sorted) {
    // Section numbers start at 1 and continue from one segment into the next.
    uint32_t ordinal = 1;
    bool found = false;
    for (macho::Segment &segment : image->segments) {
      for (size_t i = 0; i < segment.sections.size() && !found; ++i, ++ordinal) {
        const macho::Section &target = segment.sections[i];
        if (segment.name != request.segment || target.name != request.section) continue;
        found = true;
        if (ordinal > request.ordinal)
          return Fail(error, "section " + SectionLabel(request.segment, request.section) + " is number " +
                                 std::to_string(ordinal) + " already, past " + std::to_string(request.ordinal));
        // A target now at number 2 and wanted at 5 gets three pads, which take 2, 3 and 4. They
        // are gathered in a separate vector because target refers into segment.sections, and the
        // insertion moves its elements.
        std::vector<macho::Section> pads;
        for (; ordinal < request.ordinal; ++ordinal)
          pads.push_back({"__pad" + std::to_string(++padCount), target.address, 0, target.zeroFill});
        segment.sections.insert(segment.sections.begin() + i, pads.begin(), pads.end());
      }
      if (found) break;
    }
    if (!found) return Fail(error, "no section " + SectionLabel(request.segment, request.section) + " to number");
  }
  return true;
}

// Points into the image, so the segment and section vectors must not grow or shrink while a
// SectionRef is in use.
struct SectionRef {
  const macho::Segment *segment;
  const macho::Section *section;
  uint8_t ordinal;
};

std::vector<SectionRef> NumberedSections(const macho::Image &image) {
  std::vector<SectionRef> all;
  uint32_t ordinal = 0;
  for (const macho::Segment &segment : image.segments)
    for (const macho::Section &section : segment.sections)
      all.push_back({&segment, &section, static_cast<uint8_t>(++ordinal)});
  return all;
}

// The section for a symbol: named, or the one that holds the value (within the named
// segment if there is one), or the segment's first. Null means none.
const SectionRef *SectionFor(const std::vector<SectionRef> &sections, const SymbolRequest &symbol) {
  const SectionRef *first = nullptr;
  for (const SectionRef &ref : sections) {
    if (!symbol.segment.empty() && ref.segment->name != symbol.segment) continue;
    if (!symbol.section.empty()) {
      if (ref.section->name == symbol.section) return &ref;
      continue;
    }
    // A fallback for a value outside the named segment's sections. It stays null when a section
    // was named but not found, which the caller reports as an error.
    if (!first) first = &ref;
    // Comparing the distance with the size avoids an overflowing end address. The end is
    // exclusive: a section at 0x1000 of size 0x100 holds 0x10FF but not 0x1100, and an empty pad
    // holds nothing.
    if (symbol.value >= ref.section->address && symbol.value - ref.section->address < ref.section->size) return &ref;
  }
  return symbol.segment.empty() ? nullptr : first;
}

}  // namespace

// The image is replaced once the pieces have passed their checks; a later failure leaves it half
// built, so callers must not use it after false.
bool BuildKernelImage(const KernelInput &input, macho::Image *image, std::string *error) {
  if (input.pieces.empty()) return Fail(error, "nothing to put in the image (no --segment or --elf)");
  std::vector<const Piece *> sorted;
  for (const Piece &p : input.pieces) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->address < b->address; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Piece &p = *sorted[i];
    // Has to come before the overlap test, which relies on the same sum not wrapping.
    if (p.address + p.Size() < p.address)
      return Fail(error, "section " + p.section + " wraps around the address space");
    // In address order, comparing neighbours is enough; pieces that merely touch are accepted.
    if (i + 1 < sorted.size() && p.address + p.Size() > sorted[i + 1]->address)
      return Fail(error, "sections " + SectionLabel(p.segment, p.section) + " and " +
                             SectionLabel(sorted[i + 1]->segment, sorted[i + 1]->section) + " overlap");
  }

  // Segments in the order of their lowest section.
  std::vector<std::string> order;
  // The map sorts by name, so order keeps the address order separately.
  std::map<std::string, std::vector<const Piece *>> groups;
  for (const Piece *p : sorted) {
    if (!groups.count(p->segment)) order.push_back(p->segment);
    groups[p->segment].push_back(p);
  }
  if (!groups.count("__TEXT")) return Fail(error, "a kernel needs a __TEXT segment: it holds the header");
  *image = macho::Image();
  image->fileType = input.fileType;
  image->flags = MH_NOUNDEFS | (input.pie ? MH_PIE : 0);
  image->fileAlignment = input.fileAlignment;
  for (const std::string &name : order) image->segments.push_back(SegmentSkeleton(name, groups[name]));
  // Must precede NumberedSections: the pads shift the numbers and move the sections that
  // SectionRef points to.
  if (!ApplyOrdinals(input.ordinals, image, error)) return false;
  image->thread = macho::X86ThreadState64(input.entry);

  const std::vector<SectionRef> sections = NumberedSections(*image);
  for (const SymbolRequest &request : input.symbols) {
    const SectionRef *ref = SectionFor(sections, request);
    if (!ref && !request.segment.empty())
      return Fail(error, "symbol " + request.name + ": no section " + SectionLabel(request.segment, request.section));
    if (ref)
      image->symbols.push_back({request.name, N_SECT | N_EXT, ref->ordinal, 0, request.value});
    else
      image->symbols.push_back({request.name, N_ABS | N_EXT, NO_SECT, 0, request.value});
  }
  image->localRelocations.resize(input.rebases.size());  // so that the header size counts them

  // Addresses and file contents; __TEXT starts low enough for the header to fit before its
  // first section.
  const uint32_t headerSize = macho::HeaderSize(*image);
  for (macho::Segment &segment : image->segments) {
    const std::vector<const Piece *> &pieces = groups[segment.name];
    const uint64_t first = pieces.front()->address;
    if (segment.holdsHeader && first < headerSize)
      return Fail(error, "no room below __TEXT's first section for the header");
    // With the first section at 0x201000 and a 0x600-byte header, 0x200A00 rounds down to
    // 0x200000. The header goes at the start of that page and the section at offset 0x1000.
    segment.address = PageFloor(segment.holdsHeader ? first - headerSize : first);
    uint64_t fileEnd = segment.holdsHeader ? headerSize : 0;
    uint64_t memoryEnd = fileEnd;
    for (const macho::Section &s : segment.sections) {
      memoryEnd = std::max(memoryEnd, s.address + s.size - segment.address);
      if (!s.zeroFill) fileEnd = std::max(fileEnd, s.address + s.size - segment.address);
    }
    // Starting from zeros fills the gaps between sections, the space for the header and the
    // zero-fill pieces that are stored in the file.
    segment.data.assign(fileEnd, 0);
    for (const Piece *p : pieces)
      std::copy(p->bytes.begin(), p->bytes.end(), segment.data.begin() + (p->address - segment.address));
    segment.memorySize = PageRoundUp(memoryEnd);
  }
  // Rounding can make separate sections collide: __TEXT ending at 0x201010 grows to 0x202000,
  // while __DATA starting at 0x201800 drops to 0x201000.
  for (size_t i = 0; i + 1 < image->segments.size(); ++i) {
    const macho::Segment &a = image->segments[i];
    const macho::Segment &b = image->segments[i + 1];
    if (a.address + *a.memorySize > b.address)
      return Fail(error, "segments " + a.name + " and " + b.name + " overlap once rounded to pages" +
                             (a.holdsHeader ? " (with the header below __TEXT's first section)" : ""));
  }

  const macho::Segment *data = nullptr;
  for (const macho::Segment &segment : image->segments)
    if (segment.name == "__DATA" && !data) data = &segment;
  for (size_t i = 0; i < input.rebases.size(); ++i) {
    const uint64_t address = input.rebases[i];
    if (!data) return Fail(error, "pointers that move with the slide need a __DATA segment");
    const SectionRef *holder = nullptr;
    // All eight bytes must lie in stored contents: a section at 0x1000 of size 0x10 accepts
    // pointers up to 0x1008. The size >= 8 test keeps size - 8 from wrapping.
    for (const SectionRef &ref : sections)
      if (!ref.section->zeroFill && address >= ref.section->address && ref.section->size >= 8 &&
          address - ref.section->address <= ref.section->size - 8)
        holder = &ref;
    if (!holder) return Fail(error, "no section with file contents holds the pointer at " + std::to_string(address));
    // The unsigned difference wraps for a pointer below __DATA, and the cast makes it negative:
    // 0x1000 below gives -0x1000.
    const int64_t offset = static_cast<int64_t>(address - data->address);
    if (offset < INT32_MIN || offset > INT32_MAX) return Fail(error, "a pointer lies too far from __DATA");
    image->localRelocations[i] = {static_cast<int32_t>(offset), holder->ordinal};
  }
  return true;
}

}  // namespace machotool
