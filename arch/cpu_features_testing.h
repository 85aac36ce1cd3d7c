// Host tests and benchmarks pin a path, whatever the processor reports; the loader itself
// only ever detects. Only tests/, fuzz/ and bench/ include this.
#pragma once
#include "arch/cpu_features.h"

inline void CryptoPathsForce(const CryptoPaths &paths) { gCryptoPathCache = {paths, true}; }
// Back to what the (simulated) processor reports, read again on next use.
inline void CryptoPathsRedetect() { gCryptoPathCache.known = false; }
