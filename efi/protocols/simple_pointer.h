// The simple pointer protocol: a mouse or trackpad's movement and buttons since the last read.
#pragma once
#include "efi/efi_system_table.h"

struct EFI_SIMPLE_POINTER_STATE {
  INT32 RelativeMovementX;
  INT32 RelativeMovementY;
  INT32 RelativeMovementZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_STATE) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_POINTER_STATE, LeftButton) == 12);
static_assert(__builtin_offsetof(EFI_SIMPLE_POINTER_STATE, RightButton) == 13);

struct EFI_SIMPLE_POINTER_MODE {
  UINT64 ResolutionX;
  UINT64 ResolutionY;
  UINT64 ResolutionZ;
  BOOLEAN LeftButton;
  BOOLEAN RightButton;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_MODE) == 32);
static_assert(__builtin_offsetof(EFI_SIMPLE_POINTER_MODE, LeftButton) == 24);

struct EFI_SIMPLE_POINTER_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_POINTER_PROTOCOL *self, BOOLEAN extendedVerification);
  // EFI_NOT_READY when nothing changed since the last call.
  EFI_STATUS(EFIAPI *GetState)(EFI_SIMPLE_POINTER_PROTOCOL *self, EFI_SIMPLE_POINTER_STATE *state);
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_POINTER_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SIMPLE_POINTER_PROTOCOL, WaitForInput) == 8);
