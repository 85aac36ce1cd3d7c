// What the image services hold, for tests that check images are given back.
#include "tests/simfw/sim_images.h"
#include "tests/simfw/sim_state.h"

namespace simfw {

size_t LoadedImageCount() { return detail::S().loadedImages.size(); }

}  // namespace simfw
