#include "display/display_state.h"

constinit DisplayState gDisplay{};

VOID DisplayStateReset() { gDisplay = DisplayState{}; }
