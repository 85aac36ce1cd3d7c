/*
 * Keeps a fixed table of software breakpoints. Adding one saves the byte at the address and writes
 * the breakpoint instruction over it; suspending or deleting puts the byte back. Nonzero flags
 * mark a slot as taken, and a handle is the slot number plus one, so that 0 can mean none.
 */
#include "debugger/debugger_internal.h"

#include "arch/image_state.h"

namespace {

IMAGE_STATE constinit BreakpointEntry gBreakpoints[kBreakpointCount] = {};

constexpr UINT32 kInUse = kBreakpointWritten | kBreakpointUnreadable;

BreakpointEntry *EntryFor(UINT32 handle) {
  if (handle == 0 || handle > kBreakpointCount) return nullptr;
  BreakpointEntry *entry = &gBreakpoints[handle - 1];
  return entry->flags ? entry : nullptr;
}

// Puts the saved byte back; false (and flag 8) when it cannot be written.
bool Restore(BreakpointEntry *entry) {
  // Nothing was written for such an entry, so only this flag goes; kBreakpointWritten stays and
  // keeps the slot taken.
  if (entry->flags & kBreakpointUnreadable) {
    entry->flags &= ~kBreakpointUnreadable;
    return true;
  }
  // The target already held 0xCC when the entry was made, so there is nothing to change back.
  if (entry->savedByte == 0xCC) return true;
  const UINT8 saved = entry->savedByte;
  if (DebugMemoryWrite(static_cast<UINT32>(entry->address), &saved, 1) == 1) return true;
  entry->flags |= kBreakpointRestoreFailed;
  return false;
}

}  // namespace

UINT32 BreakpointAdd(UINT64 address) {
  UINT32 slot = 0;
  while (slot < kBreakpointCount && gBreakpoints[slot].flags) ++slot;
  if (slot == kBreakpointCount) return 0;
  BreakpointEntry &entry = gBreakpoints[slot];
  entry = {};
  entry.address = address;
  const UINT32 target = static_cast<UINT32>(address);
  UINT8 original = 0;
  const UINT8 breakpoint = gBootDebugger.breakpointInstruction;
  // A byte that can be read but not replaced counts as unreadable: nothing is written.
  if (DebugMemoryRead(target, &original, 1) == 1 && DebugMemoryWrite(target, &breakpoint, 1) == 1) {
    entry.savedByte = original;
    entry.flags = kBreakpointWritten;
  } else {
    entry.flags = kBreakpointWritten | kBreakpointUnreadable;
  }
  return slot + 1;
}

bool BreakpointDelete(UINT32 handle) {
  BreakpointEntry *entry = EntryFor(handle);
  if (!entry) return false;
  // A suspended entry has its byte back unless that write failed. In that case it is tried again
  // here, and on another failure the entry stays, with its saved byte.
  const bool nothingToRestore = (entry->flags & kBreakpointSuspended) && !(entry->flags & kBreakpointRestoreFailed);
  if (nothingToRestore || Restore(entry)) *entry = {};
  return true;
}

void BreakpointSuspendAll() {
  for (BreakpointEntry &entry : gBreakpoints) {
    if (!(entry.flags & kInUse) || (entry.flags & kBreakpointSuspended)) continue;
    entry.flags |= kBreakpointSuspended;
    Restore(&entry);
  }
}

UINT32 BreakpointWithin(UINT32 address, UINT32 length) {
  for (UINT32 i = 0; i < kBreakpointCount; ++i) {
    const BreakpointEntry &entry = gBreakpoints[i];
    if (!entry.flags) continue;
    const UINT32 at = static_cast<UINT32>(entry.address);
    // Subtracting avoids the wraparound of an end address: 0xFFFFF000 plus 0x1000 would be 0 in 32
    // bits.
    if (at >= address && at - address < length) return i + 1;
  }
  return 0;
}

const BreakpointEntry *BreakpointTable() { return gBreakpoints; }

// This only forgets the entries; bytes replaced in memory stay replaced unless they were suspended
// or deleted before.
void BreakpointTableReset() {
  for (BreakpointEntry &entry : gBreakpoints) entry = {};
}
