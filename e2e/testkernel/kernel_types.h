// Fixed-width integers for the test kernel, which is built without any library headers.
#pragma once

using uint8_t = __UINT8_TYPE__;
using uint16_t = __UINT16_TYPE__;
using uint32_t = __UINT32_TYPE__;
using uint64_t = __UINT64_TYPE__;
using int16_t = __INT16_TYPE__;
using int64_t = __INT64_TYPE__;
using size_t = __SIZE_TYPE__;

// The hibernation restore stub shares the report code but runs as 32-bit code.
#ifndef E2E_RESTORE_STUB
static_assert(sizeof(uint64_t) == 8 && sizeof(void *) == 8, "the test kernel is 64-bit code");
#endif
