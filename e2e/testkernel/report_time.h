// GetTime through the 64-bit runtime table: the clock must answer and read as a date.
#pragma once
#include "e2e/testkernel/efi64.h"

void ReportTime(const EfiRuntimeServices64 &rt);
