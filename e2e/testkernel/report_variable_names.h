// GetNextVariableName through the 64-bit runtime table: the first names the firmware
// lists, and whether the whole list holds the variables this run expects.
#pragma once
#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/variables.h"

// written is null when nothing was written.
void ReportVariableNames(const EfiRuntimeServices64 &rt, const VariableName &probe, const VariableName *written);
