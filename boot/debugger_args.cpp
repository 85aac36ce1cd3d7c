#include "boot/debugger_args.h"

#include "firmware/firmware_refs.h"
#include "firmware/guards.h"

CHAR8 *ReadDebuggerArguments() {
  if (!gRT) return nullptr;
  UINTN size = 0;
  if (gRT->GetVariable(u"boot-windbg-args", &LOADER_VENDOR_VARIABLE_GUID, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  if (size == static_cast<UINTN>(-1)) return nullptr;
  PoolPtr<CHAR8> text = PoolPtr<CHAR8>::Allocate(size + 1);
  if (!text) return nullptr;
  UINTN read = size;
  if (EFI_ERROR(gRT->GetVariable(u"boot-windbg-args", &LOADER_VENDOR_VARIABLE_GUID, nullptr, &read, text.Get())) ||
      read > size)
    return nullptr;
  text.Get()[read] = 0;
  return text.Release();
}
