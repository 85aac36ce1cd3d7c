// Mach-O and universal-file records, as they lie in a file: little-endian 64-bit forms,
// the universal header big-endian (or, rarely, little-endian). The records are packed so
// that a pointer into a buffer may have any alignment; every field sits at its natural
// offset anyway, which the asserts below pin down.
#pragma once
#include "efi/efi_types.h"

// A 64-bit field of a packed record (UINT64 carries an alignment that would defeat packing).
typedef unsigned long long MachOU64;

constexpr UINT32 MH_MAGIC = 0xFEEDFACE;     // 32-bit image
constexpr UINT32 MH_MAGIC_64 = 0xFEEDFACF;  // 64-bit image
constexpr UINT32 FAT_MAGIC = 0xCAFEBABE;    // universal header, read in its own byte order
// What a little-endian load makes of a header stored big-endian; the other header fields then need
// the same swap before use.
constexpr UINT32 FAT_CIGAM = 0xBEBAFECA;    // universal header, byte-swapped

constexpr UINT32 CPU_ARCH_ABI64 = 0x01000000;
constexpr UINT32 CPU_TYPE_X86 = 7;
// The ABI bit joined to the 32-bit family number: 7 | 0x01000000 gives 0x01000007.
constexpr UINT32 CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
constexpr UINT32 CPU_TYPE_ARM = 12;
constexpr UINT32 CPU_TYPE_ARM64 = CPU_TYPE_ARM | CPU_ARCH_ABI64;
constexpr UINT32 CPU_TYPE_POWERPC = 18;
constexpr UINT32 CPU_SUBTYPE_X86_ALL = 3;
constexpr UINT32 CPU_SUBTYPE_X86_64_ALL = 3;
constexpr UINT32 CPU_SUBTYPE_ARM64_ALL = 0;

constexpr UINT32 MH_EXECUTE = 0x2;
constexpr UINT32 MH_KEXT_BUNDLE = 0xB;
constexpr UINT32 MH_NOUNDEFS = 0x1;
// LoadImage turns the kernel slide off for an image without this flag, before the slide offset is
// used for placement.
constexpr UINT32 MH_PIE = 0x200000;

// HandleCommand has no case for this 32-bit form, so such a command is passed over without placing
// anything; LC_SEGMENT_64 is the form that gets memory.
constexpr UINT32 LC_SEGMENT = 0x1;
constexpr UINT32 LC_SYMTAB = 0x2;
constexpr UINT32 LC_UNIXTHREAD = 0x5;
constexpr UINT32 LC_DYSYMTAB = 0xB;
constexpr UINT32 LC_SEGMENT_64 = 0x19;
constexpr UINT32 LC_UUID = 0x1B;

// A section type is a value in the low byte of flags, while the S_ATTR_ constants are single bits
// above it. Mask with 0xFF and compare for the type; test the attributes as bits.
constexpr UINT32 S_ZEROFILL = 0x1;
constexpr UINT32 S_ATTR_SOME_INSTRUCTIONS = 0x400;
constexpr UINT32 S_ATTR_PURE_INSTRUCTIONS = 0x80000000;

constexpr UINT32 x86_THREAD_STATE32 = 1;
constexpr UINT32 x86_THREAD_STATE64 = 4;
constexpr UINT32 x86_THREAD_STATE32_COUNT = 16;  // in 32-bit words
// Counts 32-bit words, not registers: 21 registers of 8 bytes are 168 bytes, or 42 words.
constexpr UINT32 x86_THREAD_STATE64_COUNT = 42;

// If one of these bits is set, the whole type byte is a debugging code, so test this before
// reading N_EXT or the kinds below.
constexpr UINT8 N_STAB = 0xE0;  // type bits of a debugging entry
constexpr UINT8 N_EXT = 0x01;
constexpr UINT8 N_UNDF = 0x0;
constexpr UINT8 N_ABS = 0x2;
// The kinds are values, not flags: 0xE contains the bit of N_ABS, so a plain AND with N_ABS would
// also accept N_SECT. Mask the type byte with 0xE and compare.
constexpr UINT8 N_SECT = 0xE;
// Section numbers in a symbol start at 1, which leaves 0 free to mean none.
constexpr UINT8 NO_SECT = 0;

constexpr UINT32 X86_64_RELOC_UNSIGNED = 0;
// 1 << 3 is 8 bytes; this exponent goes into the two length bits of r_info.
constexpr UINT32 kRelocLength8 = 3;  // log2 of the patched width

// sizeofcmds bytes of load commands follow this record directly. LoadImage reads the first 28
// bytes and checks magic before it reads reserved, because a 32-bit header ends there.
struct __attribute__((packed)) MachOHeader64 {
  UINT32 magic;
  UINT32 cputype;
  UINT32 cpusubtype;
  UINT32 filetype;
  UINT32 ncmds;
  UINT32 sizeofcmds;
  UINT32 flags;
  UINT32 reserved;
};
static_assert(sizeof(MachOHeader64) == 32);
static_assert(__builtin_offsetof(MachOHeader64, cputype) == 4 && __builtin_offsetof(MachOHeader64, ncmds) == 16);
static_assert(__builtin_offsetof(MachOHeader64, sizeofcmds) == 20 && __builtin_offsetof(MachOHeader64, flags) == 24);
static_assert(__builtin_offsetof(MachOHeader64, reserved) == 28);
// The part of the header the 32-bit form shares.
constexpr UINT32 kMachOHeaderCommonSize = 28;

// The prefix shared by the load commands. cmdsize counts these 8 bytes too, and adding it to a
// command's offset gives the next command.
struct __attribute__((packed)) MachOLoadCommand {
  UINT32 cmd;
  UINT32 cmdsize;
};
static_assert(sizeof(MachOLoadCommand) == 8);

// nsects MachOSection64 records follow directly, so two sections need a cmdsize of at least 72 + 2
// * 80 = 232. fileoff counts from the start of the image, not of a universal file around it.
// filesize and vmsize may differ, and the in-place plan takes the smaller as the bytes that come
// from the file.
struct __attribute__((packed)) MachOSegmentCommand64 {
  UINT32 cmd;
  UINT32 cmdsize;
  CHAR8 segname[16];
  MachOU64 vmaddr;
  MachOU64 vmsize;
  MachOU64 fileoff;
  MachOU64 filesize;
  UINT32 maxprot;
  UINT32 initprot;
  UINT32 nsects;
  UINT32 flags;
};
static_assert(sizeof(MachOSegmentCommand64) == 72 && alignof(MachOSegmentCommand64) == 1);
static_assert(__builtin_offsetof(MachOSegmentCommand64, segname) == 8 &&
              __builtin_offsetof(MachOSegmentCommand64, vmaddr) == 24);
static_assert(__builtin_offsetof(MachOSegmentCommand64, vmsize) == 32 &&
              __builtin_offsetof(MachOSegmentCommand64, fileoff) == 40);
static_assert(__builtin_offsetof(MachOSegmentCommand64, filesize) == 48 &&
              __builtin_offsetof(MachOSegmentCommand64, maxprot) == 56);
static_assert(__builtin_offsetof(MachOSegmentCommand64, nsects) == 64 &&
              __builtin_offsetof(MachOSegmentCommand64, flags) == 68);

struct __attribute__((packed)) MachOSection64 {
  CHAR8 sectname[16];
  CHAR8 segname[16];
  MachOU64 addr;
  MachOU64 size;
  UINT32 offset;
  // An exponent of two: 4 means 16-byte alignment.
  UINT32 align;
  UINT32 reloff;
  UINT32 nreloc;
  UINT32 flags;
  UINT32 reserved1;
  UINT32 reserved2;
  UINT32 reserved3;
};
static_assert(sizeof(MachOSection64) == 80 && alignof(MachOSection64) == 1);
static_assert(__builtin_offsetof(MachOSection64, segname) == 16 && __builtin_offsetof(MachOSection64, addr) == 32);
static_assert(__builtin_offsetof(MachOSection64, size) == 40 && __builtin_offsetof(MachOSection64, offset) == 48);
static_assert(__builtin_offsetof(MachOSection64, reloff) == 56 && __builtin_offsetof(MachOSection64, flags) == 64);
static_assert(__builtin_offsetof(MachOSection64, reserved3) == 76);

// symoff leads to nsyms MachONlist64 entries, and stroff to strsize bytes of names. Widen nsyms
// before multiplying by the 16-byte entry size: 0x10000000 entries already make 2^32 bytes, which
// wraps to 0 in 32 bits.
struct __attribute__((packed)) MachOSymtabCommand {
  UINT32 cmd;
  UINT32 cmdsize;
  UINT32 symoff;
  UINT32 nsyms;
  UINT32 stroff;
  UINT32 strsize;
};
static_assert(sizeof(MachOSymtabCommand) == 24);
static_assert(__builtin_offsetof(MachOSymtabCommand, symoff) == 8 &&
              __builtin_offsetof(MachOSymtabCommand, nsyms) == 12);
static_assert(__builtin_offsetof(MachOSymtabCommand, stroff) == 16 &&
              __builtin_offsetof(MachOSymtabCommand, strsize) == 20);

// The index and count pairs up to nundefsym split the symbol table into local, defined external
// and undefined symbols. extreloff and locreloff are file offsets of MachORelocation arrays, with
// nextrel and nlocrel counting entries, not bytes.
struct __attribute__((packed)) MachODysymtabCommand {
  UINT32 cmd;
  UINT32 cmdsize;
  UINT32 ilocalsym;
  UINT32 nlocalsym;
  UINT32 iextdefsym;
  UINT32 nextdefsym;
  UINT32 iundefsym;
  UINT32 nundefsym;
  UINT32 tocoff;
  UINT32 ntoc;
  UINT32 modtaboff;
  UINT32 nmodtab;
  UINT32 extrefsymoff;
  UINT32 nextrefsyms;
  UINT32 indirectsymoff;
  UINT32 nindirectsyms;
  UINT32 extreloff;
  UINT32 nextrel;
  UINT32 locreloff;
  UINT32 nlocrel;
};
static_assert(sizeof(MachODysymtabCommand) == 80);
static_assert(__builtin_offsetof(MachODysymtabCommand, extreloff) == 64 &&
              __builtin_offsetof(MachODysymtabCommand, nextrel) == 68);
static_assert(__builtin_offsetof(MachODysymtabCommand, locreloff) == 72 &&
              __builtin_offsetof(MachODysymtabCommand, nlocrel) == 76);

// LC_UNIXTHREAD: flavor and count (in 32-bit words), then the register state.
struct __attribute__((packed)) MachOThreadCommand {
  UINT32 cmd;
  UINT32 cmdsize;
  // Check this before reading registers, since it decides their layout; HandleThread refuses
  // anything but x86_THREAD_STATE64.
  UINT32 flavor;
  UINT32 count;
};
static_assert(sizeof(MachOThreadCommand) == 16 && __builtin_offsetof(MachOThreadCommand, flavor) == 8);

// Sixteen 8-byte registers come before rip, which puts it at 128. HandleThread takes only rip from
// this state, so a change in the fields before it would move the kernel entry point.
struct __attribute__((packed)) MachOX86ThreadState64 {
  MachOU64 rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
  MachOU64 r8, r9, r10, r11, r12, r13, r14, r15;
  MachOU64 rip, rflags, cs, fs, gs;
};
static_assert(sizeof(MachOX86ThreadState64) == x86_THREAD_STATE64_COUNT * 4);
static_assert(__builtin_offsetof(MachOX86ThreadState64, rip) == 128);
// Where the instruction pointer sits in a 64-bit thread command.
constexpr UINT32 kThreadCommandRipOffset = sizeof(MachOThreadCommand) + __builtin_offsetof(MachOX86ThreadState64, rip);
// 16 bytes of thread command plus 128 of registers; with rip itself, a command needs at least 152
// bytes.
static_assert(kThreadCommandRipOffset == 144);

// n_strx is a byte index into the string table, not a name number; MachOStringAt can check it
// against the table size.
struct __attribute__((packed)) MachONlist64 {
  UINT32 n_strx;
  UINT8 n_type;
  UINT8 n_sect;
  UINT16 n_desc;
  MachOU64 n_value;
};
static_assert(sizeof(MachONlist64) == 16);
static_assert(__builtin_offsetof(MachONlist64, n_type) == 4 && __builtin_offsetof(MachONlist64, n_sect) == 5);
static_assert(__builtin_offsetof(MachONlist64, n_desc) == 6 && __builtin_offsetof(MachONlist64, n_value) == 8);

// A relocation entry: the address, then symbol number (bits 0-23), pc-relative (24),
// length (25-26), external (27) and type (28-31) in one word.
struct __attribute__((packed)) MachORelocation {
  INT32 r_address;
  UINT32 r_info;
};
static_assert(sizeof(MachORelocation) == 8 && __builtin_offsetof(MachORelocation, r_info) == 4);
// Indexes the symbol table only when the external bit is set; otherwise the number is a section
// ordinal.
inline UINT32 RelocSymbolNumber(UINT32 info) { return info & 0xFFFFFF; }
inline bool RelocPcRelative(UINT32 info) { return (info >> 24) & 1; }
inline UINT32 RelocLength(UINT32 info) { return (info >> 25) & 3; }
inline bool RelocExternal(UINT32 info) { return (info >> 27) & 1; }
inline UINT32 RelocType(UINT32 info) { return info >> 28; }
// Inverse of the readers above. Symbol 5, not pc-relative, length 3, external, type 0 packs to 5 |
// 0x06000000 | 0x08000000 = 0x0E000005. A symbol number over 24 bits is cut by the mask, and type
// bits above the fourth are shifted out.
inline UINT32 RelocInfo(UINT32 symbolNumber, bool pcRelative, UINT32 length, bool external, UINT32 type) {
  return (symbolNumber & 0xFFFFFF) | (pcRelative ? 1u << 24 : 0) | ((length & 3) << 25) | (external ? 1u << 27 : 0) |
         (type << 28);
}

// nfat_arch FatArch records follow, in the same byte order as this header, so the magic decides
// how both are read.
struct __attribute__((packed)) FatHeader {
  UINT32 magic;
  UINT32 nfat_arch;
};
static_assert(sizeof(FatHeader) == 8 && __builtin_offsetof(FatHeader, nfat_arch) == 4);

// offset counts from the start of the universal file, whereas file offsets inside the image count
// from the image, so reading a segment from such a file needs both added.
struct __attribute__((packed)) FatArch {
  UINT32 cputype;
  UINT32 cpusubtype;
  UINT32 offset;
  UINT32 size;
  // A value of 12 asks for a 4096-byte boundary.
  UINT32 align;  // log2
};
static_assert(sizeof(FatArch) == 20);
static_assert(__builtin_offsetof(FatArch, offset) == 8 && __builtin_offsetof(FatArch, size) == 12 &&
              __builtin_offsetof(FatArch, align) == 16);
