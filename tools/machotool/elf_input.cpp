/*
 * Turns a linked x86-64 ELF file into the pieces, symbols and rebases of a Mach-O image. ReadElf
 * works in passes whose order matters: the section headers, then the pieces, then the symbols,
 * which refer to pieces by index, and last the relocations, which write into the pieces' bytes.
 * Ranges taken from the file are tested by Fits before they are read. On failure the result is
 * false with error set, and out may already hold part of the contents.
 */
#include "tools/machotool/elf_input.h"

#include <cstring>

#include "tools/machotool/elf_records.h"

namespace machotool {
namespace {

// Subtracts instead of adding because the sum could wrap: offset 0xFFFFFFFFFFFFFFF0 plus length
// 0x20 is 0x10, which would seem to fit.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

template <typename T>
bool ReadAt(const Bytes &file, uint64_t offset, T *out) {
  if (!Fits(offset, sizeof(T), file.size())) return false;
  // Copied, not cast, since the offset need not be aligned for T.
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// The terminating NUL is searched for only up to the table's end, so a name that runs out of the
// table is refused.
bool NameAt(const Bytes &file, const Elf64SectionHeader &table, uint32_t index, std::string *out) {
  if (index >= table.size || !Fits(table.offset, table.size, file.size())) return false;
  const char *start = reinterpret_cast<const char *>(file.data() + table.offset);
  const void *end = std::memchr(start + index, 0, table.size - index);
  if (!end) return false;
  *out = std::string(start + index, static_cast<const char *>(end));
  return true;
}

// Sections the kernel sees in memory; the dynamic-linking tables of a PIE link are left out.
bool IsImageSection(const Elf64SectionHeader &s) {
  if (!(s.flags & SHF_ALLOC) || (s.flags & SHF_TLS) || s.size == 0) return false;
  return s.type == SHT_PROGBITS || s.type == SHT_NOBITS || s.type == SHT_INIT_ARRAY || s.type == SHT_FINI_ARRAY ||
         s.type == SHT_PREINIT_ARRAY;
}

// The largest n with 2^n no greater than the alignment: 16 gives 4, 24 also gives 4, and 0 and 1
// give 0. The bound of 63 keeps the shift below the width of the type.
uint32_t Log2(uint64_t alignment) {
  uint32_t n = 0;
  while (n < 63 && (uint64_t(1) << (n + 1)) <= alignment) ++n;
  return n;
}

}  // namespace

std::string MachOSectionName(const std::string &elfName) {
  if (elfName == ".text") return "__text";
  if (elfName == ".data") return "__data";
  if (elfName == ".bss") return "__bss";
  if (elfName == ".rodata") return "__const";
  std::string name = "__";
  // Drops one leading dot and turns the others into underscores. The cut to 16 is the size of a
  // Mach-O section name: ".data.rel.ro.local" becomes "__data_rel_ro_lo", so long names that
  // differ only at the end come out the same.
  for (char c : elfName.substr(!elfName.empty() && elfName[0] == '.' ? 1 : 0)) name += c == '.' ? '_' : c;
  return name.substr(0, 16);
}

bool ReadElf(const Bytes &file, ElfContents *out, std::string *error) {
  Elf64Header header;
  if (!ReadAt(file, 0, &header) || std::memcmp(header.ident,
                                               "\x7F"
                                               "ELF",
                                               4) != 0) {
    *error = "not an ELF file";
    return false;
  }
  if (header.ident[4] != 2 || header.ident[5] != 1 || header.machine != EM_X86_64) {
    *error = "not a 64-bit little-endian x86-64 ELF file";
    return false;
  }
  if (header.type != ET_EXEC && header.type != ET_DYN) {
    *error = "the ELF file is not linked (an executable or a PIE is needed)";
    return false;
  }
  // The table is read in steps of this structure's size, so the file must use the same one. The
  // index test also refuses a file with no sections.
  if (header.shentsize != sizeof(Elf64SectionHeader) || header.shstrndx >= header.shnum) {
    *error = "the ELF file's section headers are not readable";
    return false;
  }
  std::vector<Elf64SectionHeader> sections(header.shnum);
  for (uint16_t i = 0; i < header.shnum; ++i) {
    if (!ReadAt(file, header.shoff + uint64_t(i) * sizeof(Elf64SectionHeader), &sections[i])) {
      *error = "the ELF file's section headers run past its end";
      return false;
    }
  }
  out->entry = header.entry;

  // Maps a section's index to its piece's index, with -1 for sections left out; the symbol pass
  // looks sections up here.
  std::vector<int> pieceOf(sections.size(), -1);
  for (size_t i = 0; i < sections.size(); ++i) {
    const Elf64SectionHeader &s = sections[i];
    if (!IsImageSection(s)) continue;
    std::string name;
    if (!NameAt(file, sections[header.shstrndx], s.name, &name)) {
      *error = "an ELF section name lies outside the name table";
      return false;
    }
    Piece piece;
    // Only the write flag decides, so read-only data goes into __TEXT together with code.
    piece.segment = (s.flags & SHF_WRITE) ? "__DATA" : "__TEXT";
    piece.section = MachOSectionName(name);
    piece.address = s.addr;
    piece.code = (s.flags & SHF_EXECINSTR) != 0;
    piece.alignLog2 = Log2(s.addralign);
    // Such a section has a size but no bytes in the file, so its offset is not checked and
    // piece.bytes stays empty.
    if (s.type == SHT_NOBITS) {
      piece.zeroFill = s.size;
    } else {
      if (!Fits(s.offset, s.size, file.size())) {
        *error = "ELF section " + name + " runs past the end of the file";
        return false;
      }
      piece.bytes.assign(file.begin() + s.offset, file.begin() + s.offset + s.size);
    }
    pieceOf[i] = out->pieces.size();
    out->pieces.push_back(std::move(piece));
  }

  for (const Elf64SectionHeader &table : sections) {
    if (table.type != SHT_SYMTAB) continue;
    if (table.link >= sections.size() || table.entsize != sizeof(Elf64Symbol)) {
      *error = "the ELF symbol table is not readable";
      return false;
    }
    // Starts at the second entry because ELF reserves the first as a null symbol.
    for (uint64_t at = sizeof(Elf64Symbol); at + sizeof(Elf64Symbol) <= table.size; at += sizeof(Elf64Symbol)) {
      Elf64Symbol symbol;
      if (!ReadAt(file, table.offset + at, &symbol)) {
        *error = "the ELF symbol table runs past the end of the file";
        return false;
      }
      // The low four bits are the type and the high four the binding: 0x12 is a global function.
      const uint8_t type = symbol.info & 0xF;
      const uint8_t binding = symbol.info >> 4;
      if (symbol.shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE) continue;
      ElfSymbol entry;
      if (!NameAt(file, sections[table.link], symbol.name, &entry.name)) {
        *error = "an ELF symbol name lies outside its string table";
        return false;
      }
      if (entry.name.empty()) continue;
      entry.value = symbol.value;
      entry.global = binding == STB_GLOBAL || binding == STB_WEAK;
      // An absolute symbol belongs to no section; it is kept, with -1 for its piece.
      if (symbol.shndx == SHN_ABS) {
        entry.piece = -1;
      } else if (symbol.shndx < sections.size() && symbol.shndx < SHN_LORESERVE && pieceOf[symbol.shndx] >= 0) {
        entry.piece = pieceOf[symbol.shndx];
      } else {
        continue;  // defined in a section that is not part of the image
      }
      out->symbols.push_back(entry);
    }
  }

  for (const Elf64SectionHeader &table : sections) {
    // Only tables loaded with the program count. Others that a linker may keep describe
    // relocations it has already applied.
    if (table.type != SHT_RELA || !(table.flags & SHF_ALLOC)) continue;
    for (uint64_t at = 0; at + sizeof(Elf64Rela) <= table.size; at += sizeof(Elf64Rela)) {
      Elf64Rela rela;
      if (!ReadAt(file, table.offset + at, &rela)) {
        *error = "an ELF relocation table runs past the end of the file";
        return false;
      }
      // The low 32 bits hold the type; the upper half is a symbol index, which a relative
      // relocation does not use.
      const uint32_t type = static_cast<uint32_t>(rela.info);
      if (type == R_X86_64_NONE) continue;
      if (type != R_X86_64_RELATIVE) {
        *error = "ELF relocation type " + std::to_string(type) + " has no Mach-O counterpart (only R_X86_64_RELATIVE)";
        return false;
      }
      // The Mach-O form keeps the unslid pointer in place.
      bool placed = false;
      for (Piece &piece : out->pieces) {
        // All 8 bytes must lie in the piece's stored bytes: with 0x20 bytes at 0x1000, offset
        // 0x1018 fits and 0x1019 does not. The first test keeps the subtraction from wrapping.
        // Zero-fill pieces have no stored bytes and never match.
        if (rela.offset < piece.address || !Fits(rela.offset - piece.address, 8, piece.bytes.size())) continue;
        const uint64_t value = static_cast<uint64_t>(rela.addend);
        std::memcpy(piece.bytes.data() + (rela.offset - piece.address), &value, 8);
        placed = true;
      }
      if (!placed) {
        *error = "an ELF relocation patches bytes outside the image's sections";
        return false;
      }
      // The address is recorded, not the value, which already stands in the piece.
      out->rebases.push_back(rela.offset);
    }
  }
  return true;
}

}  // namespace machotool
