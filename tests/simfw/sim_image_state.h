// The loader's module-level variables as a fresh image load leaves them (see
// firmware/image_state.h). Reset() restores them for every boot; a test that runs two
// boots within itself, or a fuzz input, restores them the same way.
#pragma once

namespace simfw {

// Copies the section's bytes as they were when the process started back over it.
void RestoreImageState();

}  // namespace simfw
