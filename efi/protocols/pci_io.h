/*
 * Declares the interface to one PCI device: register access, DMA buffers, and its attributes and
 * BARs. Mem and Io reach registers through a BAR index and offset, while Pci reaches configuration
 * space by offset alone. For DMA, a buffer is allocated, mapped to get the address the device
 * uses, then unmapped before it is freed. GetBarAttributes reports a BAR as ACPI descriptors,
 * whose layout closes the file.
 */
#pragma once
#include "efi/efi_system_table.h"

// The unit size is 1 << width bytes, and count in the access calls is in units: width 2 with count
// 3 moves 12 bytes, so the buffer must hold 12.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Set replaces the current attributes, while Enable and Disable change only the bits given. Get
// and Supported answer through the result pointer.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet = 0,
  EfiPciIoAttributeOperationSet = 1,
  EfiPciIoAttributeOperationEnable = 2,
  EfiPciIoAttributeOperationDisable = 3,
  EfiPciIoAttributeOperationSupported = 4,
};

// Bits for Attributes. Memory or I/O decoding must be on before the matching BARs respond, and bus
// mastering before the device can do DMA.
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
constexpr UINT64 EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;

struct EFI_PCI_IO_PROTOCOL;

// Memory, I/O and configuration accesses share one shape: Read and Write.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_STATUS(EFIAPI *Read)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex, UINT64 offset, UINTN count,
   VOID *buffer);
  EFI_STATUS(EFIAPI *Write)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex, UINT64 offset, UINTN count,
   VOID *buffer);
};

// Configuration space has no BAR, so these entries lack barIndex and take a 32-bit offset. They
// cannot share the type above.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS(EFIAPI *Read)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer);
  EFI_STATUS(EFIAPI *Write)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, VOID *buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  // Repeats the read until (data & mask) == value or the delay, in units of 100 ns, runs out; the
  // last value read is left in *result.
  EFI_STATUS(EFIAPI *PollMem)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex, UINT64 offset, UINT64 mask, UINT64 value,
   UINT64 delay, UINT64 *result);
  EFI_STATUS(EFIAPI *PollIo)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 barIndex, UINT64 offset, UINT64 mask, UINT64 value,
   UINT64 delay, UINT64 *result);
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 destBarIndex, UINT64 destOffset, UINT8 srcBarIndex,
   UINT64 srcOffset, UINTN count);
  // *numberOfBytes may come back smaller than asked, in which case the transfer has to be split.
  // Program the device with *deviceAddress, not hostAddress, and keep mapping for Unmap.
  EFI_STATUS(EFIAPI *Map)
  (EFI_PCI_IO_PROTOCOL *self, UINT32 operation, VOID *hostAddress, UINTN *numberOfBytes,
   EFI_PHYSICAL_ADDRESS *deviceAddress, VOID **mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *self, VOID *mapping);
  EFI_STATUS(EFIAPI *AllocateBuffer)
  (EFI_PCI_IO_PROTOCOL *self, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, VOID **hostAddress,
   UINT64 attributes);
  // Takes the same page count and address that AllocateBuffer was used with.
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *self, UINTN pages, VOID *hostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *self);
  EFI_STATUS(EFIAPI *GetLocation)
  (EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
  EFI_STATUS(EFIAPI *Attributes)
  (EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64 attributes, UINT64 *result);
  // The resources come back as ACPI address-space descriptors in a pool buffer the caller frees.
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *self, UINT8 barIndex, UINT64 *supports, VOID **resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)
  (EFI_PCI_IO_PROTOCOL *self, UINT64 attributes, UINT8 barIndex, UINT64 *offset, UINT64 *length);
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 60);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 64);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
// RomImage ends at byte 84, and the 8-byte alignment of RomSize rounds the size up to 88.
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

#pragma pack(push, 1)
// The ACPI QWORD address-space descriptor GetBarAttributes describes a BAR with.
struct EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Descriptor;  // 0x8A
  // Counts the bytes after this field: 46 - 3 = 43 for this descriptor. The next one starts Length
  // + 3 bytes on.
  UINT16 Length;
  UINT8 ResourceType;  // 0 memory, 1 I/O, 2 bus numbers
  UINT8 GeneralFlags;
  UINT8 SpecificFlags;
  // The 64-bit values are little-endian byte arrays because they fall on unaligned offsets, this
  // one at 6; assemble or copy them out before use.
  UINT8 Granularity[8];
  UINT8 RangeMinimum[8];
  UINT8 RangeMaximum[8];
  UINT8 TranslationOffset[8];
  // The size of the BAR's range in bytes.
  UINT8 AddressLength[8];
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR) == 46);
static_assert(__builtin_offsetof(EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, ResourceType) == 3);
static_assert(__builtin_offsetof(EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, RangeMinimum) == 14);
static_assert(__builtin_offsetof(EFI_ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR, AddressLength) == 38);

constexpr UINT8 ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR = 0x8A;
constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEMORY = 0;
// Ends the descriptor list. A walk over the resources must test for this tag before reading a
// Length, since the tag has no such field.
constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;
