// What the property-list sources share: nodes, interned texts and the Base64 decoder.
#pragma once
#include "plist/plist.h"

// A zeroed node of the given kind, or null when no pool block can be had.
PlistNode *PlistNodeNew(PlistKind kind);
// Zeroes the node and returns it to the free list (its text and data are not touched).
void PlistNodeRelease(PlistNode *node);

// The shared copy of text, its count raised; null when memory runs out.
const CHAR8 *PlistIntern(const CHAR8 *text);
// Lowers the count of an interned text and frees it at 0. Null is allowed.
void PlistInternRelease(const CHAR8 *text);
UINTN PlistInternedCount();

// Decodes the Base64 text (at most inputLimit bytes, stopping at a NUL) into output;
// returns the number of bytes written.
UINT32 PlistBase64Decode(const CHAR8 *input, UINTN inputLimit, UINT8 *output, UINTN outputCapacity);
