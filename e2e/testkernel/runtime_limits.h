// Runtime services a firmware is known not to offer after ExitBootServices, named by the
// scenario on the kernel's command line ("testkernel-unsupported=gettime,setvar").
// Such a service must answer EFI_UNSUPPORTED, which the kernel then checks instead of its work.
#pragma once
#include "e2e/testkernel/kernel_types.h"

enum RuntimeLimit : uint32_t {
  kLimitGetTime = 1,
  kLimitSetVariable = 2,
};

void RuntimeLimitsRead(const char *commandLine);
bool RuntimeLimited(RuntimeLimit limit);
