// The little the kernel reads of an Info.plist's XML text: whether it is a property list
// and which bundle identifier it declares. The text is given with its length; nothing past
// it is read.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// "<plist" opens it and "</plist>" closes it later on.
bool PlistTextIsPropertyList(const char *text, uint32_t length);

// The non-empty text between "<string>" and "</string>" that follows the first
// "<key>CFBundleIdentifier</key>" (blanks between them allowed).
bool PlistTextBundleIdentifier(const char *text, uint32_t length, const char **identifierOut,
                               uint32_t *identifierLengthOut);
