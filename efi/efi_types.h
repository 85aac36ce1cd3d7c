// Base UEFI data types for the IA32 binding. Both builds (the firmware image and the
// 32-bit host library) must see the same sizes and alignments, so 64-bit fields are
// forced to 8-byte alignment: the System V i386 ABI would otherwise align them to 4.
#pragma once

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
// The alignment belongs to the typedef, so EFI_LBA and the two address types below inherit it. A
// field declared as plain unsigned long long would lose it.
typedef unsigned long long __attribute__((aligned(8))) UINT64;
typedef long long __attribute__((aligned(8))) INT64;
// Follows the pointer width of the compile target; the assertion on sizeof(UINTN) below stops a
// 64-bit build.
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef char16_t CHAR16;
typedef char CHAR8;
typedef unsigned char BOOLEAN;
typedef void VOID;

// An error has the top bit set, which is bit 31 at this width: EFI_BUFFER_TOO_SMALL is 0x80000005
// here, not the 64-bit form.
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// IA32 UEFI uses the C calling convention, which is the default in both builds.
#define EFIAPI

// The first three fields are little-endian integers and Data4 is plain bytes, so the memory image
// is not the byte order of the printed form. The alignment is 4, which lets a GUID sit directly
// before a 32-bit pointer without padding.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

static_assert(sizeof(UINTN) == 4, "the loader is a 32-bit program in both builds");
static_assert(alignof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Minutes of offset from UTC, from -1440 to 1440, or EFI_UNSPECIFIED_TIMEZONE.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(__builtin_offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(__builtin_offsetof(EFI_TIME, TimeZone) == 12);

// 2047 lies outside the valid offsets, so it cannot be mistaken for a real time zone.
constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Firmware may return descriptors larger than this struct. Step through a memory map by the
// descriptor size GetMemoryMap reports, not by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages whatever page size the processor uses; 256 pages are 1 MiB.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(__builtin_offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

constexpr UINTN EFI_PAGE_SIZE = 4096;

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};

// Decides how AllocatePages reads its address argument: ignored on input, an upper limit, or the
// exact start wanted.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
// Bit 63 marks a range that runtime services need mapped after boot. Testing it takes 64-bit
// arithmetic; truncated to UINTN the mask becomes 0.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
