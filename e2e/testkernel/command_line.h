// Options the kernel takes from its command line, "name=value" words split by blanks.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// Copies the value of the first word "name=..." into out (at most size - 1 characters,
// NUL-terminated); false, with out untouched, when there is none.
bool CommandLineValue(const char *commandLine, const char *name, char *out, size_t size);
