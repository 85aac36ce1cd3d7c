// Reads a linked x86-64 ELF file: its allocatable sections become pieces, its symbols can
// name the entry point or be exported, and its R_X86_64_RELATIVE relocations become
// pointers that move with the slide.
#pragma once
#include <string>
#include <vector>

#include "tools/machotool/kernel_input.h"

namespace machotool {

struct ElfSymbol {
  std::string name;
  uint64_t value = 0;
  bool global = false;
  int piece = -1;  // index into ElfContents::pieces; -1 for an absolute symbol
};

struct ElfContents {
  std::vector<Piece> pieces;
  std::vector<ElfSymbol> symbols;
  std::vector<uint64_t> rebases;
  uint64_t entry = 0;
};

bool ReadElf(const Bytes &file, ElfContents *out, std::string *error);

// The Mach-O section an ELF section goes to: .text becomes __text, .data __data, .bss
// __bss, .rodata __const; others keep their name with "__" for the leading dot.
std::string MachOSectionName(const std::string &elfName);

}  // namespace machotool
