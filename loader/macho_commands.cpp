/*
 * Walks a Mach-O command area one command at a time and compares names and strings inside a
 * bounded buffer. A walk begins with MachOWalkStart; after each Command result the caller finds
 * the current command through offset, cmd and cmdsize. End and Malformed leave the walk unchanged,
 * so a repeated call gives the same result.
 */
#include "loader/macho_commands.h"

bool MachONameIs(const CHAR8 name[16], const CHAR8 *expected) {
  for (UINTN i = 0; i < 16; ++i) {
    if (name[i] != expected[i]) return false;
    if (!expected[i]) return true;
  }
  // Reached only when 16 bytes matched and none was NUL, so expected[16] is still within the
  // string and must be its end.
  return expected[16] == 0;
}

MachOCommandWalk MachOWalkStart(const UINT8 *area, UINT32 size, UINT32 commandCount) {
  MachOCommandWalk walk = {};
  walk.area = area;
  walk.size = area ? size : 0;
  walk.commandsLeft = commandCount;
  return walk;
}

MachOStep MachOWalkNext(MachOCommandWalk *walk) {
  if (walk->commandsLeft == 0) return MachOStep::End;
  if (!RangeFits(walk->nextOffset, sizeof(MachOLoadCommand), walk->size)) return MachOStep::Malformed;
  const MachOLoadCommand command = ReadRecord<MachOLoadCommand>(walk->area + walk->nextOffset);
  // A cmdsize below the header would make the walk stand still or step backwards.
  if (command.cmdsize < sizeof(MachOLoadCommand) || !RangeFits(walk->nextOffset, command.cmdsize, walk->size))
    return MachOStep::Malformed;
  walk->offset = walk->nextOffset;
  walk->cmd = command.cmd;
  walk->cmdsize = command.cmdsize;
  walk->nextOffset += command.cmdsize;
  --walk->commandsLeft;
  return MachOStep::Command;
}

bool MachOSegmentCommandFits(UINT32 cmdsize, UINT32 nsects) {
  // The size test comes first because the subtraction is unsigned. A cmdsize of 232 leaves 160
  // bytes, room for two sections.
  return cmdsize >= sizeof(MachOSegmentCommand64) &&
         static_cast<UINT64>(nsects) * sizeof(MachOSection64) <= cmdsize - sizeof(MachOSegmentCommand64);
}

const CHAR8 *MachOStringAt(const UINT8 *table, UINT64 size, UINT64 index) {
  if (!table || index >= size) return nullptr;
  for (UINT64 i = index; i < size; ++i)
    if (table[i] == 0) return reinterpret_cast<const CHAR8 *>(table + index);
  return nullptr;
}
