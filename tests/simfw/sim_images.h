// The simulated image services' bookkeeping, for tests that check images are given back.
#pragma once
#include <cstddef>

namespace simfw {

// Images LoadImage returned that UnloadImage has not taken back (started ones included).
size_t LoadedImageCount();

}  // namespace simfw
