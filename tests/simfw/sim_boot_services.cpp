// Boot services of the simulated firmware: handle database, images, watchdog and
// ExitBootServices (events, timers and priorities are in sim_timer_events.cpp).
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "firmware/device_path.h"
#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

// Keeps the handle database and image services behind the boot services table, all on the shared
// state that S() returns. A handle counts as known only if its address is in handleOrder, so an
// unknown one gives null instead of being dereferenced. Installs stamp each protocol record with a
// running number, and HandlesWith sorts by it for the two handle searches. LoadImage resolves a
// device path to a device and file, matches them with the registered images and stores a
// LoadedImage under a new handle, where StartImage and UnloadImage look it up.
Handle *AsHandle(EFI_HANDLE h) {
  for (Handle *candidate : S().handleOrder)
    if (candidate == h) return candidate;
  return nullptr;
}

// Accepts a null handle, so callers can pass the result of AsHandle straight in. The returned
// pointer refers into the handle's own list and must not be kept across an install or uninstall on
// that handle.
Protocol *FindProtocol(Handle *h, const EFI_GUID *guid) {
  if (!h || !guid) return nullptr;
  for (auto &p : h->protocols)
    if (GuidEqual(p.guid, *guid)) return &p;
  return nullptr;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE,
                                           void *interface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  // A null *handle asks for a new handle, which is written back to the caller.
  if (!*handle) *handle = NewHandle();
  Handle *h = AsHandle(*handle);
  if (!h) return EFI_INVALID_PARAMETER;
  if (FindProtocol(h, guid)) return EFI_INVALID_PARAMETER;
  // The counter runs across all handles, so a later install sorts after an earlier one: with the
  // counter at 4, this record gets 5.
  h->protocols.push_back({*guid, interface, ++S().protocolInstalls});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, void *, void *newInterface) {
  Protocol *p = FindProtocol(AsHandle(handle), guid);
  if (!p) return EFI_NOT_FOUND;
  // Swaps the pointer in place and keeps installedAt, so the handle holds its position in searches
  // by this protocol.
  p->interface = newInterface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  Handle *h = AsHandle(handle);
  const Protocol *p = FindProtocol(h, guid);
  // The interface must be the one now installed. A caller that still holds a pointer from before a
  // reinstall gets EFI_NOT_FOUND and the record stays.
  if (!p || p->interface != interface) return EFI_NOT_FOUND;
  UninstallProtocol(handle, *guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  if (!CheckBootServices("HandleProtocol")) return EFI_UNSUPPORTED;
  if (!interface) return EFI_INVALID_PARAMETER;
  Handle *h = AsHandle(handle);
  // The failures are told apart: an unknown handle is EFI_INVALID_PARAMETER, a known handle
  // without the protocol is EFI_UNSUPPORTED.
  if (!h) return EFI_INVALID_PARAMETER;
  Protocol *p = FindProtocol(h, guid);
  if (!p) return EFI_UNSUPPORTED;
  *interface = p->interface;
  return EFI_SUCCESS;
}

// All handles come in the order they were made; a search by protocol lists the handles in
// the order that protocol was installed on them, as real firmware keeps them.
std::vector<EFI_HANDLE> HandlesWith(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid) {
  // Pairs each handle with its sort key. If A was made before B but got the protocol as install 9
  // while B got it as install 5, B comes out first.
  std::vector<std::pair<uint64_t, EFI_HANDLE>> found;
  for (Handle *h : S().handleOrder) {
    if (type == AllHandles)
      found.push_back({found.size(), h});
    else if (const Protocol *p = FindProtocol(h, guid))
      found.push_back({p->installedAt, h});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<EFI_HANDLE> out;
  for (const auto &f : found) out.push_back(f.second);
  return out;
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *size,
                               EFI_HANDLE *buffer) {
  if (!CheckBootServices("LocateHandle")) return EFI_UNSUPPORTED;
  // The search key argument is ignored, so ByRegisterNotify, which depends on it, is refused.
  if (!size || (type == ByProtocol && !guid) || type == ByRegisterNotify) return EFI_INVALID_PARAMETER;
  auto found = HandlesWith(type, guid);
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Callers may ask for the size first: with *size 0 and three handles of 4 bytes each, they get
  // EFI_BUFFER_TOO_SMALL and 12.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked only after the size, so that the size query may pass a null buffer.
  if (!buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, UINTN *count,
                                     EFI_HANDLE **buffer) {
  if (!CheckBootServices("LocateHandleBuffer")) return EFI_UNSUPPORTED;
  if (!count || !buffer || (type == ByProtocol && !guid) || type == ByRegisterNotify) return EFI_INVALID_PARAMETER;
  auto found = HandlesWith(type, guid);
  *count = 0;
  if (found.empty()) return EFI_NOT_FOUND;
  void *block = nullptr;
  // The block comes from the simulated pool and becomes the caller's to free. If the allocation
  // fails, *count is already 0 and *buffer is not written.
  EFI_STATUS status = AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
  if (EFI_ERROR(status)) return status;
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(block);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *guid, void *, void **interface) {
  if (!CheckBootServices("LocateProtocol")) return EFI_UNSUPPORTED;
  if (!guid || !interface) return EFI_INVALID_PARAMETER;
  // Goes by the order in which handles were made, not by install order, and takes the first handle
  // that has the protocol.
  for (Handle *h : S().handleOrder)
    if (Protocol *p = FindProtocol(h, guid)) {
      *interface = p->interface;
      return EFI_SUCCESS;
    }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE, EFI_HANDLE,
                               UINT32) {
  // The agent, controller and attributes are ignored and no open is recorded, which is why
  // CloseProtocol has nothing to undo and just checks that the protocol is present.
  return HandleProtocol(handle, guid, interface);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
  return FindProtocol(AsHandle(handle), guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The file-path text of the first file node, folded, and the device whose path is the prefix.
bool ResolveImagePath(const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *device, std::u16string *file) {
  const UINTN total = DevicePathSize(path);
  for (Handle *h : S().handleOrder) {
    Protocol *dp = FindProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (!dp) continue;
    const auto *prefix = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->interface);
    // The end node is left out of the comparison: a device path of 30 bytes has a body of 26, and
    // those 26 bytes must open the image path.
    const UINTN body = DevicePathSize(prefix) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    // The size test comes first and keeps memcmp within path, with room left for one more node
    // header.
    if (body + sizeof(EFI_DEVICE_PATH_PROTOCOL) > total || std::memcmp(prefix, path, body) != 0) continue;
    const auto *node = reinterpret_cast<const uint8_t *>(path) + body;
    // Such a node is not read as text; the fixed name kFirmwareFileImage is used as the file
    // instead.
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_PIWG_FW_FILE_DP) {
      *device = h;
      *file = kFirmwareFileImage;
      return true;
    }
    // A shorter prefix can match too, such as a disk when the path names a partition on it. The
    // next node is then not a file, and the search goes on to the other handles.
    if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP) continue;
    // The length is stored low byte first and includes the 4-byte header. A length of 10 gives
    // three units, at offsets 4, 6 and 8; an odd last byte is not read.
    const UINTN length = node[2] | (node[3] << 8);
    std::u16string text;
    for (UINTN i = 4; i + 1 < length; i += 2) {
      char16_t unit = static_cast<char16_t>(node[i] | (node[i + 1] << 8));
      if (!unit) break;
      text += unit;
    }
    *device = h;
    *file = Fold(text);
    return true;
  }
  return false;
}

EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *source, UINTN,
                            EFI_HANDLE *imageHandle) {
  if (!CheckBootServices("LoadImage")) return EFI_UNSUPPORTED;
  if (!imageHandle || !AsHandle(parent)) return EFI_INVALID_PARAMETER;
  if (source || !path) return EFI_UNSUPPORTED;  // only images registered by path
  EFI_HANDLE device = nullptr;
  std::u16string file;
  if (!ResolveImagePath(path, &device, &file)) return EFI_NOT_FOUND;
  // Recorded before the lookup, so ImageLoads also shows loads that fail because no image is
  // registered for the file.
  S().imageLoads.push_back({file, device, bootPolicy != 0, false});
  for (auto &image : S().images) {
    // Text paths are folded on both sides, by ResolveImagePath and by RegisterImage, so the case
    // of ASCII letters does not matter.
    if (image.volume != device || image.path != file) continue;
    auto loaded = std::make_unique<LoadedImage>();
    loaded->entry = image.entry;
    const UINTN size = DevicePathSize(path);
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    loaded->filePath.assign(bytes, bytes + size);
    auto &p = loaded->protocol;
    p.Revision = 0x1000;
    p.ParentHandle = parent;
    p.SystemTable = &S().systemTable;
    p.DeviceHandle = device;
    p.FilePath = nullptr;
    EFI_HANDLE handle = NewHandle();
    // The interface points into the heap object. Moving the unique_ptr on the next line leaves
    // that address unchanged, so it holds until UnloadImage erases the entry.
    InstallProtocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &p);
    S().loadedImages[handle] = std::move(loaded);
    *imageHandle = handle;
    return EFI_SUCCESS;
  }
  // A file that is there but holds no image is refused as real firmware does.
  return VolumeHoldsFile(device, file) ? EFI_UNSUPPORTED : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  if (!CheckBootServices("StartImage")) return EFI_UNSUPPORTED;
  auto it = S().loadedImages.find(imageHandle);
  if (it == S().loadedImages.end()) return EFI_INVALID_PARAMETER;
  if (exitDataSize) *exitDataSize = 0;
  if (exitData) *exitData = nullptr;
  if (!S().imageLoads.empty()) S().imageLoads.back().started = true;
  return it->second->entry(imageHandle, &S().systemTable);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE imageHandle) {
  auto it = S().loadedImages.find(imageHandle);
  if (it == S().loadedImages.end()) return EFI_INVALID_PARAMETER;
  // Must come before the erase, because the protocol record points into the LoadedImage that the
  // erase destroys. The handle itself stays in the database.
  UninstallProtocol(imageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  S().loadedImages.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN mapKey) {
  if (!CheckBootServices("ExitBootServices")) return EFI_UNSUPPORTED;
  // A stale key is refused before any event is signalled, so the caller can fetch the memory map
  // again and retry.
  if (mapKey != CurrentMapKey()) return EFI_INVALID_PARAMETER;
  // Event handlers run before the services are left, not after.
  SignalExitBootServicesEvents();
  LeaveBootServices();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  // Converts microseconds to nanoseconds, widened first so that a 32-bit UINTN does not wrap:
  // 5,000,000 becomes 5,000,000,000.
  AdvanceClock(static_cast<uint64_t>(microseconds) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16 *) {
  if (!CheckBootServices("SetWatchdogTimer")) return EFI_UNSUPPORTED;
  // The call is only noted for WatchdogCalls; no timer is armed here.
  S().watchdog.push_back({timeout, code});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(void *data, UINTN size, UINT32 *crc) {
  if (!data || !size || !crc) return EFI_INVALID_PARAMETER;
  uint32_t c = 0xFFFFFFFFu;
  const auto *p = static_cast<const uint8_t *>(data);
  for (UINTN i = 0; i < size; ++i) {
    c ^= p[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // goes in without a branch: c = 2 becomes 1, while c = 1 becomes 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  *crc = ~c;
  return EFI_SUCCESS;
}

// UEFI lets the two buffers of CopyMem overlap, which memmove handles and memcpy does not.
void EFIAPI CopyMem(void *d, void *s, UINTN n) { std::memmove(d, s, n); }
void EFIAPI SetMem(void *d, UINTN n, UINT8 v) { std::memset(d, v, n); }

}  // namespace

void InstallBootServices(EFI_BOOT_SERVICES &bs) {
  // Leaves every entry that is not set below null, and the CRC field zero for the checksum.
  bs = {};
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = (2u << 16) | 70;
  bs.Hdr.HeaderSize = sizeof bs;
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  bs.GetMemoryMap = GetMemoryMap;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  bs.SetTimer = SetTimer;
  bs.WaitForEvent = WaitForEvent;
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  bs.CheckEvent = CheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.LocateHandle = LocateHandle;
  bs.LocateDevicePath = LocateDevicePath;
  bs.LoadImage = LoadImage;
  bs.StartImage = StartImage;
  bs.UnloadImage = UnloadImage;
  bs.ExitBootServices = ExitBootServices;
  bs.Stall = Stall;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.SetWatchdogTimer = SetWatchdogTimer;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.CalculateCrc32 = CalculateCrc32;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  // Has to come last: the checksum covers the whole table with its own field still zero, so a
  // later change to an entry makes it out of date.
  CalculateCrc32(&bs, sizeof bs, &bs.Hdr.CRC32);
}

}  // namespace simfw::detail

namespace simfw {

using namespace detail;

EFI_HANDLE NewHandle() {
  // handleStore owns the object while handleOrder and the callers keep its address, so the store
  // must be a container that does not move its elements as it grows.
  S().handleStore.emplace_back();
  S().handleOrder.push_back(&S().handleStore.back());
  return &S().handleStore.back();
}

void InstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  Handle *h = AsHandle(handle);
  if (!h) throw std::runtime_error("simfw: InstallProtocol on an unknown handle");
  h->protocols.push_back({guid, interface, ++S().protocolInstalls});
}

void UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  Handle *h = AsHandle(handle);
  if (!h) return;
  auto &ps = h->protocols;
  // Removes every record with this GUID, whatever its interface. UninstallProtocolInterface
  // compares the interface before it calls here.
  ps.erase(std::remove_if(ps.begin(), ps.end(), [&](const Protocol &p) { return GuidEqual(p.guid, guid); }), ps.end());
}

void RegisterImage(EFI_HANDLE volume, const std::u16string &path, ImageEntry entry) {
  // If a volume and path are registered twice, LoadImage takes the earlier entry.
  S().images.push_back({volume, Fold(path), std::move(entry)});
}

const std::vector<ImageLoad> &ImageLoads() { return S().imageLoads; }
const std::vector<WatchdogCall> &WatchdogCalls() { return S().watchdog; }

}  // namespace simfw
