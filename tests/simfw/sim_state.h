// Internal state of the simulated firmware, shared by its source files.
#pragma once
#include <list>
#include <set>

#include "tests/simfw/simfw.h"

namespace simfw::detail {

struct Protocol {
  EFI_GUID guid;
  void *interface;
  uint64_t installedAt = 0;  // a search by protocol returns handles in this order
};
struct Handle {
  std::vector<Protocol> protocols;
};
struct Variable {
  uint32_t attributes;
  Bytes data;
};
struct Event {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool signaled = false;
  uint64_t dueAt = 0;       // virtual nanoseconds; 0 = no timer armed
  uint64_t period = 0;      // for periodic timers
  bool isKeyEvent = false;  // the console's WaitForKey
  bool queued = false;      // its notify function waits for the priority to drop
  uint64_t queuedAt = 0;
};
struct RegisteredImage {
  EFI_HANDLE volume;
  std::u16string path;  // folded to lower case
  ImageEntry entry;
};
struct LoadedImage {
  EFI_LOADED_IMAGE_PROTOCOL protocol;
  ImageEntry entry;
  Bytes filePath;
};

struct State {
  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  std::list<Handle> handleStore;  // stable addresses: a handle is a pointer into this list
  std::vector<Handle *> handleOrder;
  std::map<std::pair<std::u16string, std::string>, Variable> variables;  // (name, guid bytes)
  bool resetReturnsAfterExit = false;
  std::vector<SystemReset> returnedResets;
  std::list<Event> events;
  std::vector<RegisteredImage> images;
  std::map<EFI_HANDLE, std::unique_ptr<LoadedImage>> loadedImages;
  std::vector<ImageLoad> imageLoads;
  std::vector<WatchdogCall> watchdog;
  std::vector<std::shared_ptr<void>> kept;
  std::list<SimVolume> volumes;
  // Files the loader has open; a fresh firmware releases those it never closed (the
  // boot volume's root folder stays open for the whole boot).
  std::map<void *, std::shared_ptr<void>> openFileRecords;
  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *loadedImage = nullptr;
  std::u16string loadOptions;
  // Every OutputString call's text, one after another (ConsoleText makes UTF-8 of it), and
  // where each call's ends: loaders write a unit at a time, so a string per call would cost
  // more than the call.
  std::u16string consoleWritten;
  std::vector<size_t> consoleWriteEnds;
  std::vector<EFI_INPUT_KEY> keys;
  EFI_EVENT keyEvent = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut{};
  SIMPLE_TEXT_OUTPUT_MODE conOutMode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL conIn{};
  EFI_TIME baseTime{};
  uint64_t clock = 0;  // virtual nanoseconds since baseTime
  // No timer falls due before this clock value, so advancing the clock below it skips the
  // look through the events; 0 when a timer was set since the last look.
  uint64_t noTimerDueBefore = 0;
  bool bootServicesExited = false;
  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t protocolInstalls = 0;
  int allocationsLeft = -1;
  std::set<void *> poolBlocks;
  std::map<void *, UINTN> pagedPoolBlocks;  // large blocks carved from pages: block -> pages
  size_t allocations = 0;
};

std::unique_ptr<State> &StateSlot();
State &S();
std::string GuidKey(const EFI_GUID &guid);
std::u16string Fold(const std::u16string &s);
bool TakeAllocation();  // false when an injected failure applies
bool CheckBootServices(const char *service);
// A call real firmware cannot answer (a boot service or the console after the exit): fails
// the running test through the reporter, or throws when none is set.
void ReportMisuse(const std::string &what);
// ExitBootServices once the key has been accepted (sim_exit_boot_services.cpp).
void LeaveBootServices();
bool VolumeHoldsFile(EFI_HANDLE device, const std::u16string &path);  // a file, not a folder

void InstallBootServices(EFI_BOOT_SERVICES &bs);
void InstallRuntimeServices(EFI_RUNTIME_SERVICES &rt);
void InstallConsole();
void ResetPlatformModels();  // configuration table, data hub, device properties, flash
void ResetMemory();
// Whether TakePages fills what it hands out (SetFillAllocatedPages).
extern bool gFillAllocatedPages;
// The processor models (sim_cpu.cpp, sim_port_io.cpp, sim_flash.cpp, sim_debugger.cpp) keep
// their own state: they make up simfw_arch, which the loader links without the rest of simfw.
void ResetCpu();
void ResetPorts();
void ResetDebugModel(std::vector<MemoryRange> (*memoryMap)());
void FireDueTimers();
// Events, timers and priorities (sim_timer_events.cpp).
void Signal(Event &e);
void SignalExitBootServicesEvents();
EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl);
void EFIAPI RestoreTPL(EFI_TPL oldTpl);
EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event);
EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event);
EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                               UINT32 *version);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
EFI_STATUS EFIAPI FreePool(void *buffer);
UINTN CurrentMapKey();
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                   EFI_HANDLE *device);  // sim_hibernation.cpp
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE handle, EFI_HANDLE *driverImage, EFI_DEVICE_PATH_PROTOCOL *remainingPath,
                                    BOOLEAN recursive);  // sim_pci_io.cpp
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE handle, EFI_HANDLE driverImage, EFI_HANDLE child);

}  // namespace simfw::detail
