/*
 * Gives access to the embedded thunk image and its exact, unrounded size.
 */
#include "loader/thunk_image.h"

#include "thunk64_image.h"

static_assert(sizeof(kThunk64ImageBytes) > THUNK_ARGUMENT_LISTS);

const UINT8 *ThunkImageBytes() { return kThunk64ImageBytes; }
UINTN ThunkImageSize() { return sizeof kThunk64ImageBytes; }
