// The ELF64 records machotool reads from a linked x86-64 file.
#pragma once
#include <cstdint>

namespace machotool {

constexpr uint16_t ET_EXEC = 2, ET_DYN = 3;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8;
constexpr uint32_t SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15, SHT_PREINIT_ARRAY = 16;
// Bit flags that combine: a code section carries SHF_ALLOC and SHF_EXECINSTR, 0x6 together, so
// test single bits rather than compare the whole word.
constexpr uint64_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_TLS = 0x400;
// Indexes from SHN_LORESERVE up are reserved values, not positions in the section table. SHN_ABS
// is one of them, so a symbol's shndx needs this test before it serves as an index.
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xFF00, SHN_ABS = 0xFFF1;
constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2;
constexpr uint8_t STT_SECTION = 3, STT_FILE = 4;
constexpr uint32_t R_X86_64_NONE = 0, R_X86_64_RELATIVE = 8;

// Packed, with the asserts below holding size and offsets, so that the struct matches the file's
// bytes field for field.
struct __attribute__((packed)) Elf64Header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(Elf64Header) == 64);
static_assert(__builtin_offsetof(Elf64Header, entry) == 24 && __builtin_offsetof(Elf64Header, shoff) == 40);
static_assert(__builtin_offsetof(Elf64Header, shentsize) == 58 && __builtin_offsetof(Elf64Header, shstrndx) == 62);

struct __attribute__((packed)) Elf64SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
};
static_assert(sizeof(Elf64SectionHeader) == 64);
static_assert(__builtin_offsetof(Elf64SectionHeader, addr) == 16 && __builtin_offsetof(Elf64SectionHeader, size) == 32);
static_assert(__builtin_offsetof(Elf64SectionHeader, link) == 40 &&
              __builtin_offsetof(Elf64SectionHeader, addralign) == 48);

// info packs two values: the binding (STB_) in the upper four bits and the type (STT_) in the
// lower four, so 0x13 is STB_GLOBAL with STT_SECTION.
struct __attribute__((packed)) Elf64Symbol {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};
static_assert(sizeof(Elf64Symbol) == 24 && __builtin_offsetof(Elf64Symbol, shndx) == 6);
static_assert(__builtin_offsetof(Elf64Symbol, value) == 8);

// An R_X86_64_RELATIVE record names no symbol, so its info is plain 8; the pointer at offset
// becomes the load base plus addend.
struct __attribute__((packed)) Elf64Rela {
  uint64_t offset;
  uint64_t info;  // symbol in the upper 32 bits, type in the lower
  int64_t addend;
};
static_assert(sizeof(Elf64Rela) == 24 && __builtin_offsetof(Elf64Rela, addend) == 16);

}  // namespace machotool
