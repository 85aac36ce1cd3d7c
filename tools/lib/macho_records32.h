// The 32-bit Mach-O records, which only the writer needs (the loader refuses 32-bit images).
#pragma once
#include "loader/macho_format.h"

// Seven packed words, 28 bytes, which the writer copies to the file byte for byte; the load
// commands start right after them.
struct __attribute__((packed)) MachOHeader32 {
  UINT32 magic;
  UINT32 cputype;
  UINT32 cpusubtype;
  UINT32 filetype;
  UINT32 ncmds;
  UINT32 sizeofcmds;
  UINT32 flags;
};
static_assert(sizeof(MachOHeader32) == kMachOHeaderCommonSize);
static_assert(__builtin_offsetof(MachOHeader32, sizeofcmds) == 20 && __builtin_offsetof(MachOHeader32, flags) == 24);

// The section records follow this one directly and count in cmdsize: two sections give 56 + 2 * 68
// = 192.
struct __attribute__((packed)) MachOSegmentCommand32 {
  UINT32 cmd;
  UINT32 cmdsize;
  CHAR8 segname[16];
  UINT32 vmaddr;
  UINT32 vmsize;
  UINT32 fileoff;
  UINT32 filesize;
  UINT32 maxprot;
  UINT32 initprot;
  UINT32 nsects;
  UINT32 flags;
};
static_assert(sizeof(MachOSegmentCommand32) == 56);
static_assert(__builtin_offsetof(MachOSegmentCommand32, vmaddr) == 24);
static_assert(__builtin_offsetof(MachOSegmentCommand32, filesize) == 36);
static_assert(__builtin_offsetof(MachOSegmentCommand32, nsects) == 48);

// The writer leaves the relocation and reserved fields zero, and offset too when the section is
// zero-fill.
struct __attribute__((packed)) MachOSection32 {
  CHAR8 sectname[16];
  CHAR8 segname[16];
  UINT32 addr;
  UINT32 size;
  UINT32 offset;
  UINT32 align;
  UINT32 reloff;
  UINT32 nreloc;
  UINT32 flags;
  UINT32 reserved1;
  UINT32 reserved2;
};
static_assert(sizeof(MachOSection32) == 68);
static_assert(__builtin_offsetof(MachOSection32, addr) == 32 && __builtin_offsetof(MachOSection32, offset) == 40);
static_assert(__builtin_offsetof(MachOSection32, flags) == 56);

// n_strx is a byte index into the string table, where 0 means no name. n_value has 32 bits, so
// BuildLinkedit refuses larger symbol values instead of cutting them.
struct __attribute__((packed)) MachONlist32 {
  UINT32 n_strx;
  UINT8 n_type;
  UINT8 n_sect;
  UINT16 n_desc;
  UINT32 n_value;
};
static_assert(sizeof(MachONlist32) == 12 && __builtin_offsetof(MachONlist32, n_value) == 8);

// x86_THREAD_STATE32: eax ebx ecx edx edi esi ebp esp ss eflags eip cs ds es fs gs.
constexpr UINT32 kThreadState32EipIndex = 10;
