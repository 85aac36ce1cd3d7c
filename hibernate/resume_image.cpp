// Resuming the image: header, machine and controller checks, the pages the restore code
// needs, the first part read and decrypted, the hand-off area, and the jump into the
// restore code once the firmware's boot services are gone.
#include "arch/x86/cpu.h"
#include "state/boot_mode.h"
#include "crypto/wipe.h"
#include "debugger/boot_debugger.h"
#include "display/graphics.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/page_rounding.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "machine/acpi.h"
#include "devicetree/device_tree.h"
#include "hibernate/hibernate.h"
#include "hibernate/resume_handoff.h"
#include "hibernate/resume_state.h"
#include "firmware/memory_map.h"
#include "loader/runtime_map.h"
#include "unlock/key_store.h"
#include "unlock/unlock_state.h"
#include "measure/measure.h"

namespace {

constexpr UINT64 kPageSize = 4096;

// MSWr values after which the platform's own screen state stands.
bool WakeKeepsScreen(UINT8 wake) { return wake == 0x19 || wake == 0x70 || wake == 0x72; }

struct ControllerState {
  UINT32 wake = 0;
  bool noGraphics = false;
};

ControllerState ReadControllerState(bool afterLogin) {
  ControllerState out;
  CONTROLLER_KEY_PROTOCOL *keys = HibernateState().controllerKeys;
  if (!keys) return out;
  UINT8 wake = 0;
  if (EFI_ERROR(keys->ReadKey(keys, CONTROLLER_KEY_MSWR, sizeof wake, &wake))) return out;
  out.wake = wake;
  if (WakeKeepsScreen(wake) || afterLogin) return out;
  UINT16 power = 0;
  if (!EFI_ERROR(keys->ReadKey(keys, CONTROLLER_KEY_MSPS, sizeof power, &power)) && power <= 2) out.noGraphics = true;
  return out;
}

// The runtime descriptors of the firmware's map, as pool memory the caller frees.
struct RuntimeMap {
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  [[nodiscard]] EFI_STATUS Take() {
    EFI_STATUS status = GetMemoryMapWithRetry(&map, &size, &key, &descriptorSize, &version);
    if (EFI_ERROR(status)) return status;
    return KeepRuntimeDescriptors(map, &size, descriptorSize);
  }
};

// Pages at exactly the place the hibernated kernel used (wanted), or anywhere; *taken is
// set only once they are ours.
[[nodiscard]] EFI_STATUS TakePages(EFI_ALLOCATE_TYPE type, UINT64 pages, UINT64 wanted, EFI_PHYSICAL_ADDRESS *taken) {
  if (pages == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS address = wanted;
  if (pages > static_cast<UINTN>(-1) || !PageAlloc(type, EfiLoaderData, static_cast<UINTN>(pages), &address))
    return EFI_OUT_OF_RESOURCES;
  *taken = address;
  return EFI_SUCCESS;
}

void PublishScreenLockState(UINT32 lockState) {
  if (DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true))
    (void)DeviceTreeAddProperty(chosen, "IOScreenLockState", &lockState, sizeof lockState, true);  // best effort
}

struct Resume {
  // The header as it was read and checked: every value the resume uses comes from here,
  // the copy in the first part only receives what the loader writes for the kernel.
  HibernationImageHeader checked = {};
  UINT8 *base = nullptr;  // the first part, its header first
  HibernationImageHeader *header = nullptr;
  ImageLayout layout = {};
  ImageReadResult read = {};
  ControllerState controller;
  EFI_PHYSICAL_ADDRESS restorePages = 0, runtimePages = 0, firstPart = 0, handoffPages = 0;
  UINT64 firstPartPages = 0, handoffPageCount = 0;
  HandoffArea handoff = {};
  RuntimeMap finalMap;
  bool bootServicesLeft = false;

  // A resume that fails gives its pages back, the decrypted image and the key store wiped.
  ~Resume() {
    if (bootServicesLeft) return;
    PoolFree(finalMap.map);
    if (handoffPages) {
      SecureWipe(PhysToPtr(handoffPages), static_cast<UINTN>(handoffPageCount * kPageSize));
      PageFree(handoffPages);
    }
    if (firstPart) {
      SecureWipe(PhysToPtr(firstPart), static_cast<UINTN>(firstPartPages * kPageSize));
      PageFree(firstPart);
    }
    if (runtimePages) PageFree(runtimePages);
    if (restorePages) PageFree(restorePages);
  }

  // 11 and 12: everything but the map's final form.
  [[nodiscard]] EFI_STATUS BuildHandoff(UINTN reservedMap) {
    PublishScreenLockState(read.lockState);
    const bool unlocked = BootModeTest(BOOT_MODE_VOLUME_UNLOCKED);
    UINT64 keyStoreSize = 0;
    EFI_STATUS status = EFI_SUCCESS;
    if (unlocked) {
      status = BuildKeyStore(nullptr, &keyStoreSize, true);
      if (EFI_ERROR(status)) return status;
    }
    UINT32 treeSize = 0;
    status = DeviceTreeFlatten(nullptr, &treeSize);
    if (EFI_ERROR(status)) return status;
    const UINT64 size =
        kHandoffFixedBytes + (unlocked ? keyStoreSize + sizeof(HandoffRecordHeader) : 0) + treeSize + reservedMap;
    const UINT64 pages = HandoffPageCount(size);
    status = TakePages(AllocateAnyPages, pages, 0, &handoffPages);
    if (EFI_ERROR(status)) return status;
    handoffPageCount = pages;
    header->handoffPage = static_cast<UINT32>(handoffPages / kPageSize);
    header->handoffPageCount = static_cast<UINT32>(pages);
    handoff = {static_cast<UINT8 *>(PhysToPtr(handoffPages)), pages * kPageSize, 0, 0, reservedMap};

    auto *graphics =
        reinterpret_cast<HandoffGraphics *>(HandoffAppend(&handoff, HANDOFF_GRAPHICS, sizeof(HandoffGraphics)));
    UINT8 *chain = HandoffAppend(&handoff, HANDOFF_CHAINING_VALUE, sizeof read.chain);
    UINT8 *keyStore = unlocked ? HandoffAppend(&handoff, HANDOFF_KEY_STORE, keyStoreSize) : nullptr;
    void *tree = HandoffAppend(&handoff, HANDOFF_DEVICE_TREE, treeSize);
    if (!graphics || !chain || (unlocked && !keyStore) || !tree) return EFI_BUFFER_TOO_SMALL;
    MemFill(graphics, 0, sizeof *graphics);
    BootVideo video = {};
    if (!controller.noGraphics) (void)QueryVideoInfo(&video);
    // A screen without a frame buffer is no screen to hand over: the record stays zero.
    if (!video.baseAddress) controller.noGraphics = true;
    if (!controller.noGraphics) {
      graphics->frameBufferBase = video.baseAddress;
      graphics->restoreStatus = read.restoreStatus;
      graphics->bytesPerRow = video.bytesPerRow;
      graphics->width = video.width;
      graphics->height = video.height;
      graphics->bitsPerPixel = video.bitsPerPixel;
      MemCopy(&graphics->progress, &read.progress, sizeof read.progress);
    }
    MemCopy(chain, read.chain, sizeof read.chain);
    if (unlocked) {
      UINT64 slot = PtrToPhys(keyStore);
      status = BuildKeyStore(&slot, &keyStoreSize, false);
      if (EFI_ERROR(status)) return status;
    }
    // The record is the kernel's copy; the unlock's keys go now, while freeing cannot yet
    // change the map taken below.
    UnlockStateForgetKeys();
    status = DeviceTreeFlatten(&tree, &treeSize);
    if (EFI_ERROR(status)) return status;

    // The map last: nothing may be allocated between taking it and leaving boot services.
    status = finalMap.Take();
    if (EFI_ERROR(status)) return status;
    if (finalMap.size > reservedMap) return EFI_BUFFER_TOO_SMALL;
    handoff.mapRecord = handoff.used;
    UINT8 *mapRecord = HandoffAppend(&handoff, HANDOFF_MEMORY_MAP, finalMap.size);
    if (!mapRecord) return EFI_BUFFER_TOO_SMALL;
    MemCopy(mapRecord, finalMap.map, finalMap.size);
    header->graphicsOptions = controller.noGraphics ? HIBERNATE_NO_GRAPHICS : 0;
    header->controllerWake = controller.wake | 0x5300;
    return EFI_SUCCESS;
  }

  // 15 and 16: without boot services.
  [[nodiscard]] EFI_STATUS MapRuntime() {
    auto *record = reinterpret_cast<HandoffRecordHeader *>(handoff.start + handoff.mapRecord);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(record + 1);
    UINTN mapSize = finalMap.size;
    UINT64 holder = PtrToPhys(gST);
    const UINT64 runtimeArea = static_cast<UINT64>(checked.runtimePage) * kPageSize;
    // The map may grow (the thunk's code) up to the end record's header.
    const UINT64 mapStart = handoff.mapRecord + sizeof *record;
    const UINT64 free = handoff.capacity > mapStart ? handoff.capacity - mapStart : 0;
    const UINTN capacity = free >= mapSize + sizeof(HandoffRecordHeader)
                               ? static_cast<UINTN>(free - sizeof(HandoffRecordHeader))
                               : mapSize;
    const EFI_STATUS status =
        MapRuntimeServices(map, &mapSize, capacity, finalMap.descriptorSize, finalMap.version, runtimeArea,
                           checked.runtimePageCount, checked.runtimeVirtualPage * kPageSize, &holder, false, nullptr);
    if (EFI_ERROR(status)) return status;
    // The firmware has moved its runtime table; boot services stay forgotten.
    FirmwareRefsSet(gImageHandle, gST);
    FirmwareRefsForgetBootServices();
    record->length = static_cast<UINT32>(mapSize);
    handoff.used = handoff.mapRecord + sizeof *record + mapSize;
    HandoffAppend(&handoff, HANDOFF_END, 0);
    header->systemTableOffset = static_cast<UINT32>(holder - runtimeArea);
    return EFI_SUCCESS;
  }

  // 17: the restore code to its pages, summing one sampled word a page.
  void CopyRestoreCode() {
    UINT32 sum = 0;
    const UINT8 *source = base + layout.restoreOffset;
    auto *target = static_cast<UINT8 *>(PhysToPtr(restorePages));
    const UINT64 sampleBase = checked.sampleBase;
    const UINT64 pages = layout.restoreBytes / kPageSize;
    for (UINT64 page = 0; page < pages; ++page) {
      const UINT8 *from = source + page * kPageSize;
      MemCopy(target + page * kPageSize, from, kPageSize);
      UINT32 word;
      MemCopy(&word, from + ((page + sampleBase) & 0x3FF) * sizeof word, sizeof word);
      sum += word;
    }
    header->restoreChecksum = sum;
  }
};

}  // namespace

UINT8 *HandoffAppend(HandoffArea *area, UINT32 type, UINT64 length) {
  if (area->used > area->capacity || area->capacity - area->used < sizeof(HandoffRecordHeader) + length) return nullptr;
  HandoffRecordHeader record = {type, static_cast<UINT32>(length)};
  MemCopy(area->start + area->used, &record, sizeof record);
  UINT8 *data = area->start + area->used + sizeof record;
  area->used += sizeof record + length;
  return data;
}

EFI_STATUS ResumeHibernatedImage(const UINT8 *key, UINTN keyLength, bool afterLogin) {
  ResumeState &state = HibernateState();
  if (!gBS || !state.diskIo || !state.blockIo) return EFI_NOT_READY;
  EFI_STATUS status = state.diskIo->ReadDisk(state.diskIo, state.blockIo->Media->MediaId, state.headerOffset,
                                             sizeof state.header, state.header);
  if (EFI_ERROR(status)) return status;
  MeasureFile("hibernation image header", state.header, sizeof state.header);
  Resume resume;
  static_assert(sizeof resume.checked <= sizeof state.header);
  MemCopy(&resume.checked, state.header, sizeof resume.checked);
  const HibernationImageHeader *diskHeader = &resume.checked;
  if (diskHeader->signature != HIBERNATE_SIGNATURE) return status;
  UINT32 machine = 0;
  if (!EFI_ERROR(GetMachineSignature(&machine)) && diskHeader->machineSignature != machine)
    return EFI_INCOMPATIBLE_VERSION;

  status = ImageLayoutFromHeader(diskHeader, &resume.layout);
  if (EFI_ERROR(status)) return status;
  resume.controller = ReadControllerState(afterLogin);

  RuntimeMap sizing;
  status = sizing.Take();
  PoolFree(sizing.map);
  if (EFI_ERROR(status)) return status;

  status = TakePages(AllocateAddress, diskHeader->restorePageCount,
                     static_cast<UINT64>(diskHeader->restorePage) * kPageSize, &resume.restorePages);
  if (!EFI_ERROR(status))
    status = TakePages(AllocateAddress, diskHeader->runtimePageCount,
                       static_cast<UINT64>(diskHeader->runtimePage) * kPageSize, &resume.runtimePages);
  resume.firstPartPages = PagesForBytes(resume.layout.size);
  if (!EFI_ERROR(status)) status = TakePages(AllocateAnyPages, resume.firstPartPages, 0, &resume.firstPart);
  if (EFI_ERROR(status)) return status;
  resume.base = static_cast<UINT8 *>(PhysToPtr(resume.firstPart));
  resume.header = reinterpret_cast<HibernationImageHeader *>(resume.base);
  MemCopy(resume.base, state.header, sizeof state.header);

  UINT32 now = state.now;
  if (now < diskHeader->sleepTime) now = 0;
  status = ReadHibernationImage(resume.base, resume.layout, key, keyLength, afterLogin, resume.controller.noGraphics,
                                now, &resume.read);
  // The image is decrypted (or will never be): its key is not needed any more.
  HibernateForgetImageKey();
  if (EFI_ERROR(status)) return status;
  status = resume.BuildHandoff(sizing.size);
  if (EFI_ERROR(status)) {
    UnlockStateForgetKeys();
    return status;
  }

  status = gBS->ExitBootServices(gImageHandle, resume.finalMap.key);
  if (EFI_ERROR(status)) return status;
  // Nothing may reach a boot service or the console from here on, the runtime mapping's
  // messages included.
  FirmwareRefsForgetBootServices();
  resume.bootServicesLeft = true;
  status = resume.MapRuntime();
  if (EFI_ERROR(status)) return status;
  resume.CopyRestoreCode();
  BootDebuggerStop();
  ArchEnterKernel(static_cast<UINT32>(resume.restorePages + diskHeader->restoreEntryOffset),
                  static_cast<UINT32>(resume.firstPart / kPageSize));
}
