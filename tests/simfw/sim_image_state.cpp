#include "tests/simfw/sim_image_state.h"

#include <cstddef>
#include <cstdlib>

// The linker defines these around the section the loader's IMAGE_STATE variables share.
extern "C" char __start_image_state[];
extern "C" char __stop_image_state[];

namespace {

char *gStartImage = nullptr;

size_t SectionBytes() { return static_cast<size_t>(__stop_image_state - __start_image_state); }

// Byte by byte and uninstrumented: under AddressSanitizer the gaps between the variables
// may be poisoned, and a fresh load writes them too.
__attribute__((no_sanitize("address"))) void CopyBytes(volatile char *to, const volatile char *from, size_t n) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Before any test runs: the bytes the loader's initialisers put there.
__attribute__((constructor(101))) void TakeStartImage() {
  gStartImage = static_cast<char *>(std::malloc(SectionBytes() + 1));
  CopyBytes(gStartImage, __start_image_state, SectionBytes());
}

}  // namespace

namespace simfw {

void RestoreImageState() { CopyBytes(__start_image_state, gStartImage, SectionBytes()); }

}  // namespace simfw
