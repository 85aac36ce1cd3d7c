/*
 * Keeps the machine's facts in one global record that the getters read; it starts zeroed, and
 * PlatformStateReset returns it to that state.
 */
#include "platform/platform_facts.h"

#include "firmware/text.h"
#include "platform/platform.h"

constinit PlatformFacts gPlatformFacts = {};

VOID GetSystemUuid(UINT8 out16[16]) { MemCopy(out16, gPlatformFacts.systemUuid, sizeof gPlatformFacts.systemUuid); }

UINT64 GetInstalledMemorySize() { return gPlatformFacts.installedMemory; }

UINT64 GetAcpiGlobalAreaAddress() { return gPlatformFacts.acpiGlobalArea; }

VOID PlatformStateReset() { MemFill(&gPlatformFacts, 0, sizeof gPlatformFacts); }
