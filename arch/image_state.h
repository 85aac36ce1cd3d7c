// The loader's mutable module-level variables start at the values the image file gives
// them: the firmware loads each image afresh. Each such definition carries IMAGE_STATE.
// On the host one process runs many boots, so the variables share one section whose
// start-of-run bytes the simulated firmware copies back before each boot, as a fresh
// load would; scripts/check-image-state names any writable variable left outside it.
#pragma once

#if defined(__ELF__)
#define IMAGE_STATE __attribute__((section("image_state")))
#else
#define IMAGE_STATE
#endif
