// The firmware's side of the runtime mapping: runtime regions in the memory map, and a
// SetVirtualAddressMap that records what it was given, signals the address-change events
// and translates pointers through the new map while they run.
#include <cstring>

#include "tests/simfw/sim_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace simfw {

void KeepDeleter(std::shared_ptr<void> object);

namespace {

struct RuntimeMapState {
  std::vector<VirtualMapCall> mapCalls;
  std::vector<ConvertPointerCall> convertCalls;
  EFI_STATUS failure = EFI_SUCCESS;
  bool virtualMode = false;
  bool changing = false;  // inside the address-change notifications
};

// One record per simulated firmware: it lives in the firmware's kept objects, so a Reset
// drops it and the next use starts a fresh one.
std::weak_ptr<RuntimeMapState> gState;

RuntimeMapState &MapState() {
  if (std::shared_ptr<RuntimeMapState> live = gState.lock()) return *live;
  auto fresh = std::make_shared<RuntimeMapState>();
  KeepDeleter(fresh);
  gState = fresh;
  return *fresh;
}

// Where the firmware finds an address once the new map is in force: inside a runtime
// descriptor it moves with it, elsewhere it stays.
uint64_t Converted(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, uint64_t address) {
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    if (address < d.PhysicalStart || address - d.PhysicalStart >= d.NumberOfPages * EFI_PAGE_SIZE) continue;
    return d.VirtualStart + (address - d.PhysicalStart);
  }
  return address;
}

template <typename T>
T *ConvertedPointer(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, T *pointer) {
  if (!pointer) return nullptr;
  return reinterpret_cast<T *>(static_cast<uintptr_t>(Converted(map, reinterpret_cast<uintptr_t>(pointer))));
}

// As OVMF's runtime driver does after the notifications: the system table's own pointers
// take their new addresses and both tables' checksums are summed again. The table is
// reached where the firmware keeps it; the vendor tables it lists are not touched.
void ConvertSystemTable(const std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
  EFI_SYSTEM_TABLE &st = *SystemTable();
  EFI_RUNTIME_SERVICES *rt = st.RuntimeServices;
  if (rt) {
    rt->Hdr.CRC32 = 0;
    rt->Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(rt), rt->Hdr.HeaderSize);
  }
  st.FirmwareVendor = ConvertedPointer(map, st.FirmwareVendor);
  st.ConfigurationTable = ConvertedPointer(map, st.ConfigurationTable);
  st.RuntimeServices = ConvertedPointer(map, st.RuntimeServices);
  st.Hdr.CRC32 = 0;
  st.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&st), st.Hdr.HeaderSize);
}

bool Valid(UINTN mapSize, UINTN descriptorSize, uint32_t version, const EFI_MEMORY_DESCRIPTOR *map) {
  return map && descriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) && version == 1 && mapSize % descriptorSize == 0;
}

}  // namespace

namespace detail {

EFI_STATUS EFIAPI SimSetVirtualAddressMap(UINTN mapSize, UINTN descriptorSize, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR *map) {
  RuntimeMapState &state = MapState();
  VirtualMapCall call{mapSize, descriptorSize, version, {}, EFI_SUCCESS};
  if (map && descriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    for (UINTN at = 0; at + descriptorSize <= mapSize; at += descriptorSize) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, reinterpret_cast<const uint8_t *>(map) + at, sizeof d);
      call.descriptors.push_back(d);
    }
  }
  if (!S().bootServicesExited || state.virtualMode)
    call.status = EFI_UNSUPPORTED;
  else if (!Valid(mapSize, descriptorSize, version, map))
    call.status = EFI_INVALID_PARAMETER;
  else
    call.status = state.failure;
  state.mapCalls.push_back(call);
  if (EFI_ERROR(call.status)) return call.status;
  state.changing = true;
  for (Event &e : S().events)
    if (e.type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE && e.notify) e.notify(&e, e.context);
  state.changing = false;
  ConvertSystemTable(state.mapCalls.back().descriptors);
  state.virtualMode = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimConvertPointer(UINTN disposition, void **address) {
  RuntimeMapState &state = MapState();
  ConvertPointerCall call{disposition, address ? reinterpret_cast<uintptr_t>(*address) : 0, 0, EFI_NOT_FOUND};
  if (!address) {
    call.status = EFI_INVALID_PARAMETER;
  } else if (!state.changing) {
    call.status = EFI_UNSUPPORTED;
  } else if (!call.before) {
    call.status = (disposition & 1) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;  // an optional pointer may be null
  } else {
    for (const EFI_MEMORY_DESCRIPTOR &d : state.mapCalls.back().descriptors) {
      if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
      if (call.before < d.PhysicalStart || call.before - d.PhysicalStart >= d.NumberOfPages * EFI_PAGE_SIZE) continue;
      call.after = d.VirtualStart + (call.before - d.PhysicalStart);
      *address = reinterpret_cast<void *>(static_cast<uintptr_t>(call.after));
      call.status = EFI_SUCCESS;
      break;
    }
  }
  state.convertCalls.push_back(call);
  return call.status;
}

}  // namespace detail

uint8_t *AddRuntimeRegion(uint32_t type, uint64_t start, uint64_t pages, uint8_t fill, uint64_t attribute) {
  SetMemoryRange(type, start, pages, attribute);
  auto *p = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(start));
  if (start >= kRamBase && start + pages * EFI_PAGE_SIZE <= kRamTop) {
    SIM_UNPOISON(p, pages * EFI_PAGE_SIZE);
    std::memset(p, fill, pages * EFI_PAGE_SIZE);
  }
  return p;
}

const std::vector<VirtualMapCall> &VirtualMapCalls() { return MapState().mapCalls; }
void FailSetVirtualAddressMap(EFI_STATUS status) { MapState().failure = status; }
const std::vector<ConvertPointerCall> &ConvertPointerCalls() { return MapState().convertCalls; }

}  // namespace simfw
