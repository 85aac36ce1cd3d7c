// A hook in front of GetMemoryMap, so a test can change the map between the loader's
// calls or answer a call itself.
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

struct MapHook {
  std::function<std::optional<EFI_STATUS>(int call, bool withBuffer)> hook;
  EFI_STATUS(EFIAPI *original)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) = nullptr;
  int calls = 0;
  ~MapHook();
};
MapHook *gHook = nullptr;
MapHook::~MapHook() {
  if (gHook == this) gHook = nullptr;
}

EFI_STATUS EFIAPI HookedGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                     UINT32 *version) {
  detail::CheckBootServices("GetMemoryMap");
  const int call = gHook->calls++;
  if (gHook->hook) {
    if (const std::optional<EFI_STATUS> answer = gHook->hook(call, map != nullptr)) return *answer;
  }
  return gHook->original(size, map, key, descriptorSize, version);
}

}  // namespace

void OnGetMemoryMap(std::function<std::optional<EFI_STATUS>(int call, bool withBuffer)> hook) {
  if (!gHook) {
    gHook = Keep(std::make_unique<MapHook>());
    gHook->original = detail::S().bootServices.GetMemoryMap;
    detail::S().bootServices.GetMemoryMap = HookedGetMemoryMap;
  }
  gHook->hook = std::move(hook);
}

int GetMemoryMapCalls() { return gHook ? gHook->calls : 0; }

}  // namespace simfw
