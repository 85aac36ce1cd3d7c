// Writes Mach-O images (64-bit and 32-bit) and universal files: segments with their
// sections, a symbol table, local relocations, a thread state. Good enough for kernels,
// test images and the loader's fuzz seeds; deliberately odd images come from extraCommands
// and from patching the bytes at the offsets Layout reports.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loader/macho_format.h"
#include "firmware/page_rounding.h"

namespace macho {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPageSize = 0x1000;

struct Section {
  std::string name;  // at most 16 characters
  uint64_t address = 0;
  uint64_t size = 0;
  bool zeroFill = false;  // memory only; otherwise the bytes are the segment's data at address
  uint32_t alignLog2 = 0;
  uint32_t flags = 0;  // type and attributes; S_ZEROFILL is added for zeroFill
};

struct Segment {
  std::string name;  // at most 16 characters
  uint64_t address = 0;
  // Bytes in memory; unset: the data and the zero-fill sections, rounded up to pages.
  std::optional<uint64_t> memorySize;
  Bytes data;  // the segment's file contents
  // The header and load commands are written over the first bytes of data, which must
  // leave room for them (a kernel's __TEXT).
  bool holdsHeader = false;
  uint32_t maxProtection = 7;
  uint32_t initialProtection = 7;
  std::vector<Section> sections;
};

struct Symbol {
  std::string name;
  uint8_t type = N_SECT | N_EXT;
  uint8_t section = NO_SECT;  // 1-based ordinal of the section, counted over all segments
  uint16_t description = 0;
  uint64_t value = 0;
};

// A relocation entry. For a local one the address is relative to the first writable
// segment and symbolNumber is the ordinal of the section holding the patched bytes.
struct Relocation {
  int32_t address = 0;
  uint32_t symbolNumber = 0;
  bool pcRelative = false;
  uint32_t length = kRelocLength8;  // log2 of the patched width
  bool external = false;
  uint32_t type = X86_64_RELOC_UNSIGNED;
};

struct Thread {
  uint32_t flavor = 0;
  std::vector<uint32_t> state;  // count is its length
};
Thread X86ThreadState64(uint64_t rip);
Thread X86ThreadState32(uint32_t eip);

// A load command written as given: cmd, cmdsize = 8 + body size (unless cmdsize is set),
// then body. With first it goes before every other command, else after all of them.
struct RawCommand {
  uint32_t cmd = 0;
  Bytes body;
  std::optional<uint32_t> cmdsize;
  bool first = false;
};

struct Image {
  bool is64 = true;
  uint32_t cpuType = CPU_TYPE_X86_64;
  uint32_t cpuSubtype = CPU_SUBTYPE_X86_64_ALL;
  uint32_t fileType = MH_EXECUTE;
  uint32_t flags = MH_NOUNDEFS;
  std::vector<Segment> segments;
  // Any of these adds a __LINKEDIT segment after the others, with LC_SYMTAB and LC_DYSYMTAB.
  std::vector<Symbol> symbols;
  std::vector<Relocation> localRelocations;
  bool symbolTable = false;      // the three even without symbols or relocations
  uint64_t linkeditAddress = 0;  // 0: the page after the highest segment
  std::optional<Thread> thread;
  std::vector<RawCommand> extraCommands;
  uint64_t fileAlignment = kPageSize;  // of every segment's file offset
};

// Where WriteImage put things, for tests that look at or change single fields.
struct Layout {
  uint32_t headerSize = 0;  // header and load commands
  struct Command {
    uint32_t cmd;
    uint32_t offset;
  };
  std::vector<Command> commands;             // in file order
  std::vector<uint64_t> segmentFileOffsets;  // Image::segments, then __LINKEDIT if any
  uint64_t linkeditAddress = 0;
  uint32_t relocationsOffset = 0;
  uint32_t symbolsOffset = 0;  // symbols in table order (locals, defined externals, undefined)
  uint32_t stringsOffset = 0;
  uint32_t stringsSize = 0;
  // The offset of the index-th command with this cmd; nullopt when there is none.
  std::optional<uint32_t> CommandOffset(uint32_t cmd, size_t index = 0) const;
};

struct Written {
  Bytes bytes;
  Layout layout;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Size of the header and load commands WriteImage gives this image.
uint32_t HeaderSize(const Image &image);
Written WriteImage(const Image &image);

struct Slice {
  uint32_t cpuType = CPU_TYPE_X86_64;
  uint32_t cpuSubtype = CPU_SUBTYPE_X86_64_ALL;
  Bytes image;
  uint32_t alignLog2 = 12;
};
enum class ByteOrder { Big, Little };
// Big-endian is the usual form; the loader also reads a little-endian one.
Written WriteUniversal(const std::vector<Slice> &slices, ByteOrder order = ByteOrder::Big);

}  // namespace macho
