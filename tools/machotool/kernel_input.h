// What machotool is asked to build, before it is laid out as a Mach-O image.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/lib/macho_writer.h"

namespace machotool {

using macho::Bytes;

// The contents of one section at its virtual address.
struct Piece {
  std::string segment;
  std::string section;
  uint64_t address = 0;
  Bytes bytes;            // file contents
  uint64_t zeroFill = 0;  // size in memory of a section without file contents
  bool code = false;
  uint32_t alignLog2 = 0;
  uint64_t Size() const { return bytes.empty() ? zeroFill : bytes.size(); }
};

struct SymbolRequest {
  std::string name;
  std::string segment;  // empty: the section that holds value (none: an absolute symbol)
  std::string section;  // empty: the segment's section that holds value, else its first
  uint64_t value = 0;
};

struct OrdinalRequest {
  std::string segment;
  std::string section;
  uint32_t ordinal = 0;
};

struct KernelInput {
  std::vector<Piece> pieces;
  std::vector<SymbolRequest> symbols;
  std::vector<uint64_t> rebases;  // addresses of 8-byte pointers that move with the slide
  std::vector<OrdinalRequest> ordinals;
  uint64_t entry = 0;
  bool pie = false;
  uint32_t fileType = MH_EXECUTE;
  uint64_t fileAlignment = macho::kPageSize;
};

// Lays the input out: segments from the pieces (__TEXT grows down to hold the header),
// sections numbered as asked, symbols, local relocations and the thread state.
bool BuildKernelImage(const KernelInput &input, macho::Image *image, std::string *error);

}  // namespace machotool
