// The thunk's module state, shared by the files that prepare, connect and fill it.
#pragma once
#include "efi/efi.h"

struct RuntimeThunkState {
  void *code;  // both converted by the firmware at the virtual-address change
  void *data;
  UINTN codePages;
  UINTN dataPages;
  UINT64 idlePml4Variable;
  EFI_EVENT addressChange;
};

extern RuntimeThunkState gRuntimeThunk;
