#include "machine/platform_facts.h"

#include "arch/image_state.h"
#include "firmware/text.h"
#include "machine/platform.h"

IMAGE_STATE constinit PlatformFacts gPlatformFacts = {};

void GetSystemUuid(UINT8 out16[16]) { MemCopy(out16, gPlatformFacts.systemUuid, sizeof gPlatformFacts.systemUuid); }

UINT64 GetInstalledMemorySize() { return gPlatformFacts.installedMemory; }

UINT64 GetAcpiGlobalAreaAddress() { return gPlatformFacts.acpiGlobalArea; }
