// The system table, boot services and runtime services as the UEFI specification lays
// them out. Function slots that the loader never calls are still declared with their
// real signature so that every later slot sits at its published offset.
#pragma once
#include "efi/efi_status.h"

// Declarations are enough, since the tables and signatures below use these types only through
// pointers.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

// The fixed UINT32 base keeps each enum argument at four bytes, the size the firmware expects for
// it, and also fixes what QueryCapsuleCapabilities writes through its resetType pointer.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2, EfiResetPlatformSpecific = 3 };

// These combine by OR: a timer that runs a notify function when signalled is 0x80000000 | 0x200 =
// 0x80000200.
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// This and the next are whole event types, not single flags. 0x201 already contains
// EVT_NOTIFY_SIGNAL, so test for equality, not for a common bit.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// A higher number is more urgent. RaiseTPL returns the previous level, which must be handed back
// to RestoreTPL, innermost raise first.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;

// A stored variable visible at runtime needs 1 | 2 | 4 = 7, a volatile one 2 | 4 = 6. Runtime
// access is valid only together with boot-service access.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// The firmware calls this pointer, so a handler must be EFIAPI too or it may look for its
// arguments in the wrong place.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT event, VOID *context);

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Member order is the binary interface: slot n lies at 24 + n * 4. Inserting, removing or swapping
// a member makes the loader call a different service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL newTpl);
  VOID(EFIAPI *RestoreTPL)(EFI_TPL oldTpl);
  // memory is read as well as written: for the address-bound allocation types it holds the
  // requested address or upper limit on entry. Sizes are in 4 KiB pages.
  EFI_STATUS(EFIAPI *AllocatePages)
  (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // With too small a buffer this returns EFI_BUFFER_TOO_SMALL and the size needed. Step through
  // the result by descriptorSize, which may exceed the size of the declared descriptor.
  EFI_STATUS(EFIAPI *GetMemoryMap)
  (UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey, UINTN *descriptorSize,
   UINT32 *descriptorVersion);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer);
  EFI_STATUS(EFIAPI *FreePool)(VOID *buffer);
  EFI_STATUS(EFIAPI *CreateEvent)
  (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, VOID *notifyContext, EFI_EVENT *event);
  // triggerTime counts units of 100 ns, so one second is 10,000,000; Stall counts microseconds
  // instead.
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN numberOfEvents, EFI_EVENT *event, UINTN *index);
  EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);
  EFI_STATUS(EFIAPI *InstallProtocolInterface)
  (EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE interfaceType, VOID *interface);
  EFI_STATUS(EFIAPI *ReinstallProtocolInterface)
  (EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldInterface, VOID *newInterface);
  EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
  // Fills slot 17. Without it RegisterProtocolNotify would move from 24 + 18 * 4 = 96 to 92, and
  // each later slot with it.
  VOID *Reserved;
  EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration);
  EFI_STATUS(EFIAPI *LocateHandle)
  (EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, VOID *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS(EFIAPI *LocateDevicePath)
  (const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath, EFI_HANDLE *device);
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, VOID *table);
  EFI_STATUS(EFIAPI *LoadImage)
  (BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, VOID *sourceBuffer,
   UINTN sourceSize, EFI_HANDLE *imageHandle);
  EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE imageHandle);
  // mapKey must belong to the current memory map. An allocation after GetMemoryMap can make it
  // stale; the call then returns EFI_INVALID_PARAMETER and the map has to be fetched again.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE imageHandle, UINTN mapKey);
  EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *count);
  EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
  // timeout is in seconds, and 0 turns the watchdog off.
  EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, UINT64 watchdogCode, UINTN dataSize, CHAR16 *watchdogData);
  EFI_STATUS(EFIAPI *ConnectController)
  (EFI_HANDLE controllerHandle, EFI_HANDLE *driverImageHandle, EFI_DEVICE_PATH_PROTOCOL *remainingDevicePath,
   BOOLEAN recursive);
  EFI_STATUS(EFIAPI *DisconnectController)
  (EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle);
  EFI_STATUS(EFIAPI *OpenProtocol)
  (EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle,
   UINT32 attributes);
  EFI_STATUS(EFIAPI *CloseProtocol)
  (EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agentHandle, EFI_HANDLE controllerHandle);
  EFI_STATUS(EFIAPI *OpenProtocolInformation)
  (EFI_HANDLE handle, const EFI_GUID *protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entryBuffer, UINTN *entryCount);
  EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocolBuffer, UINTN *protocolBufferCount);
  // The firmware allocates the handle array from pool; the caller releases it with FreePool.
  EFI_STATUS(EFIAPI *LocateHandleBuffer)
  (EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID *protocol, VOID *searchKey, UINTN *noHandles, EFI_HANDLE **buffer);
  EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  // The variable arguments are pairs of GUID pointer and interface, ended by a null pointer;
  // without it the firmware reads on past the last pair.
  EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *handle, ...);
  EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
  EFI_STATUS(EFIAPI *CalculateCrc32)(VOID *data, UINTN dataSize, UINT32 *crc32);
  VOID(EFIAPI *CopyMem)(VOID *destination, VOID *source, UINTN length);
  VOID(EFIAPI *SetMem)(VOID *buffer, UINTN size, UINT8 value);
  EFI_STATUS(EFIAPI *CreateEventEx)
  (UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID *notifyContext,
   const EFI_GUID *eventGroup, EFI_EVENT *event);
};
// 43 functions and the reserved slot make 24 + 176 = 200 bytes, so a build with 8-byte pointers
// stops here. Swapped neighbours keep the size, which is why single offsets are checked as well.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 4);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 24 + 16 * 4);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 24 + 22 * 4);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 24 + 29 * 4);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 24 + 36 * 4);
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 24 + 43 * 4);

struct EFI_CAPSULE_HEADER;

// Unlike the boot services, these stay callable after ExitBootServices, so the firmware's runtime
// memory must be preserved.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
  EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
  EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);
  // Takes effect once, after ExitBootServices; from then on the firmware uses the virtual
  // addresses given in the map.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)
  (UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion, EFI_MEMORY_DESCRIPTOR *virtualMap);
  EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debugDisposition, VOID **address);
  // dataSize is in bytes, the buffer's size on entry and the variable's on return, also when the
  // answer is EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI *GetVariable)
  (const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 *attributes, UINTN *dataSize, VOID *data);
  // Name and GUID are both the cursor and the result: start with an empty name, pass back what the
  // last call gave, and stop at EFI_NOT_FOUND.
  EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *variableNameSize, CHAR16 *variableName, EFI_GUID *vendorGuid);
  // A dataSize of 0 deletes the variable.
  EFI_STATUS(EFIAPI *SetVariable)
  (const CHAR16 *variableName, const EFI_GUID *vendorGuid, UINT32 attributes, UINTN dataSize, const VOID *data);
  EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *highCount);
  VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE resetType, EFI_STATUS resetStatus, UINTN dataSize, VOID *resetData);
  EFI_STATUS(EFIAPI *UpdateCapsule)
  (EFI_CAPSULE_HEADER **capsuleHeaderArray, UINTN capsuleCount, EFI_PHYSICAL_ADDRESS scatterGatherList);
  EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)
  (EFI_CAPSULE_HEADER **capsuleHeaderArray, UINTN capsuleCount, UINT64 *maximumCapsuleSize, EFI_RESET_TYPE *resetType);
  EFI_STATUS(EFIAPI *QueryVariableInfo)
  (UINT32 attributes, UINT64 *maximumVariableStorageSize, UINT64 *remainingVariableStorageSize,
   UINT64 *maximumVariableSize);
};
// Fourteen slots after the header: 24 + 56 = 80 bytes.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 4);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * 4);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 24 + 10 * 4);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Not to be used once ExitBootServices has succeeded.
  EFI_BOOT_SERVICES *BootServices;
  // Counts entries, not bytes; the entries are told apart by GUID, not by position.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
// Twelve 4-byte fields after the 24-byte header: 24 + 48 = 72. ConOut is field 5, so 24 + 20 = 44.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

// Each table's header opens with its own signature, so comparing it catches a pointer to the wrong
// table before a call goes through one of its slots.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;
