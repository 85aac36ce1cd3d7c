// Bounded access to Mach-O load commands and the tables they point at. Images come from
// disk: every command, table and name is checked against the buffer it lives in before a
// byte of it is read.
#pragma once
#include "loader/macho_format.h"

// True when [offset, offset + length) lies inside a buffer of size bytes, without overflow.
inline bool RangeFits(UINT64 offset, UINT64 length, UINT64 size) { return offset <= size && length <= size - offset; }

template <typename T>
inline T ReadRecord(const UINT8 *bytes) {
  T record;
  __builtin_memcpy(&record, bytes, sizeof record);
  return record;
}

template <typename T>
inline void WriteRecord(UINT8 *bytes, const T &record) {
  __builtin_memcpy(bytes, &record, sizeof record);
}

// Segment and section names are 16 bytes, NUL-padded only when shorter.
bool MachONameIs(const CHAR8 name[16], const CHAR8 *expected);

enum class MachOStep { Command, End, Malformed };

// A walk over ncmds commands in a command area of size bytes.
struct MachOCommandWalk {
  const UINT8 *area;
  UINT32 size;
  UINT32 commandsLeft;
  UINT32 nextOffset;
  // The current command, after MachOWalkNext returned Command.
  UINT32 offset;
  UINT32 cmd;
  UINT32 cmdsize;
};

MachOCommandWalk MachOWalkStart(const UINT8 *area, UINT32 size, UINT32 commandCount);
// Steps to the next command; Malformed when its header or cmdsize runs past the area or
// cmdsize is too small to hold the header.
MachOStep MachOWalkNext(MachOCommandWalk *walk);
inline const UINT8 *MachOWalkCommand(const MachOCommandWalk &walk) { return walk.area + walk.offset; }

// A segment command holds its sections: cmdsize must cover them.
bool MachOSegmentCommandFits(UINT32 cmdsize, UINT32 nsects);
// Command sizes needed before the fields the loader reads.
constexpr UINT32 kThreadCommandMinSize = kThreadCommandRipOffset + 8;
constexpr UINT32 kThreadFlavorEnd = __builtin_offsetof(MachOThreadCommand, count);

// The NUL-terminated name at index inside a string table of size bytes; null when it starts
// outside the table or runs off its end.
const CHAR8 *MachOStringAt(const UINT8 *table, UINT64 size, UINT64 index);
