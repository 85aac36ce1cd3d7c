// What the 64-bit thunk, the loader that fills it in and the tests agree on. Plain macros
// only: the assembler reads this file too.
#pragma once

// ---- the image, offsets from its first byte ----------------------------------------
// The first 72 bytes receive a copy of the firmware's 32-bit runtime-services table (header
// and twelve function pointers). Until then the words at the function slots hold the
// offsets of the thunk's entry points for those services.
#define THUNK_SLOT_GET_TIME 24
#define THUNK_SLOT_SET_TIME 28
#define THUNK_SLOT_GET_WAKEUP_TIME 32
#define THUNK_SLOT_SET_WAKEUP_TIME 36
#define THUNK_SLOT_SET_VIRTUAL_ADDRESS_MAP 40
#define THUNK_SLOT_CONVERT_POINTER 44
#define THUNK_SLOT_GET_VARIABLE 48
#define THUNK_SLOT_GET_NEXT_VARIABLE_NAME 52
#define THUNK_SLOT_SET_VARIABLE 56
#define THUNK_SLOT_GET_NEXT_HIGH_MONOTONIC_COUNT 60
#define THUNK_SLOT_RESET_SYSTEM 64
#define THUNK_SLOT_UPDATE_CAPSULE 68
#define THUNK_FIRMWARE_TABLE_BYTES 72
// Kernel virtual addresses, written when the 64-bit tables are built.
#define THUNK_SCRATCH_VIRTUAL 72
#define THUNK_SYSTEM_TABLE_VIRTUAL 80
#define THUNK_IDLE_PML4_VARIABLE 88
// One list per service from here: a 32-bit count, then one 32-bit descriptor per argument.
#define THUNK_ARGUMENT_LISTS 96

// ---- argument descriptors ------------------------------------------------------------
// Byte 0: copy in before the call; byte 1: copy out after it; byte 2: how the size is
// found; byte 3: the size in bytes or the number of the argument that gives it. With
// bytes 0 and 1 clear the argument is a plain value, and a nonzero byte 2 marks a status.
#define THUNK_SIZE_FIXED 0
#define THUNK_SIZE_STRING 1
#define THUNK_SIZE_ARGUMENT 2
#define THUNK_SIZE_POINTED 3
#define THUNK_ARGUMENT(in, out, kind, n) ((in) | ((out) << 8) | ((kind) << 16) | ((n) << 24))
#define THUNK_MAX_ARGUMENTS 6

// ---- the data area ---------------------------------------------------------------------
// 240 + 48 x (configuration entries) + 0x11000 bytes in whole pages. The last page is the
// scratch top-level page table, the 64-bit tables lie right below it, and the rest is
// working space: the frame, argument buffers below it and the firmware's stack below those.
#define THUNK_DATA_FIXED_BYTES 240
#define THUNK_DATA_BYTES_PER_ENTRY 48
#define THUNK_DATA_WORKING_BYTES 0x11000
#define THUNK_SCRATCH_BYTES 4096
#define THUNK_TABLES_FIXED_BYTES 240
#define THUNK_TABLE_BYTES_PER_ENTRY 24
// The frame starts this far below the 64-bit system table, aligned down to 16 bytes.
#define THUNK_FRAME_BELOW_TABLES 0x90
#define THUNK_FRAME_STACK 0          // the kernel's stack pointer across the firmware call
#define THUNK_FRAME_CR3 8            // the kernel's CR3, put back afterwards
#define THUNK_FRAME_RESUME 16        // where the 64-bit code continues in the kernel's window
#define THUNK_FRAME_BUFFER_FLOOR 24  // buffers stay above this virtual address
#define THUNK_FRAME_LOADED_CR3 32    // the user-mode test build records its would-be CR3 here
#define THUNK_FRAME_RESTORED_CR3 40  // and the one it would put back
// Room kept below the buffers for the firmware's stack.
#define THUNK_STACK_RESERVE 0x4000

// Kernel memory lives at physical = virtual AND this mask.
#define THUNK_PHYSICAL_MASK 0x3FFFFFFF

// The kernel's selectors: 64-bit code, flat data, 32-bit code.
#define THUNK_KERNEL_CODE64 0x08
#define THUNK_KERNEL_DATA 0x10
#define THUNK_KERNEL_CODE32 0x50
// The user-mode test build runs as a Linux process and uses its user selectors.
#define THUNK_USER_CODE64 0x33
#define THUNK_USER_DATA 0x2B
#define THUNK_USER_CODE32 0x23
// What the user-mode build reads instead of CR3.
#define THUNK_USER_KERNEL_CR3 0x5A5A000
