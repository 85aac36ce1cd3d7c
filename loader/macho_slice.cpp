// Finding the x86-64 image in a file: a kernel-cache container is passed through, a
// universal file (in either byte order) is positioned at its x86-64 entry, a plain image
// is taken whole when it is a 64-bit x86-64 one.
#include "loader/macho.h"
#include "firmware/text.h"
#include "loader/macho_commands.h"

namespace {

constexpr UINT8 kContainerSignature[4] = {'c', 'o', 'm', 'p'};

// Reads exactly length bytes; a short read is a device error here.
[[nodiscard]] EFI_STATUS ReadExactly(FileHandle *file, void *buffer, UINTN length) {
  UINTN got = 0;
  const EFI_STATUS status = FileRead(file, buffer, length, &got, false);
  if (EFI_ERROR(status)) return status;
  return got == length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

[[nodiscard]] EFI_STATUS SelectPlainImage(FileHandle *file, UINT64 *sliceOffsetOut, UINT32 *sliceSizeOut) {
  EFI_STATUS status = FileSeek(file, 0);
  if (EFI_ERROR(status)) return status;
  MachOHeader64 header = {};
  status = ReadExactly(file, &header, kMachOHeaderCommonSize);
  if (EFI_ERROR(status)) return status;
  status = FileSeek(file, 0);
  if (EFI_ERROR(status)) return status;
  UINT64 fileSize = 0;
  status = FileGetSize(file, &fileSize);
  if (EFI_ERROR(status)) return status;
  if (header.magic != MH_MAGIC_64 || header.cputype != CPU_TYPE_X86_64) return EFI_NOT_FOUND;
  if (sliceOffsetOut) *sliceOffsetOut = 0;
  if (sliceSizeOut) *sliceSizeOut = static_cast<UINT32>(fileSize);
  return EFI_SUCCESS;
}

UINT32 InFileOrder(UINT32 value, bool swapped) { return swapped ? __builtin_bswap32(value) : value; }

[[nodiscard]] EFI_STATUS SelectUniversalEntry(FileHandle *file, UINT32 entryCount, bool swapped, UINT64 *sliceOffsetOut,
                                              UINT32 *sliceSizeOut) {
  UINT32 offset = 0;
  UINT32 size = 0;
  for (UINT32 i = 0; i < entryCount; ++i) {
    FatArch entry;
    const EFI_STATUS status = ReadExactly(file, &entry, sizeof entry);
    if (EFI_ERROR(status)) return status;
    if (InFileOrder(entry.cputype, swapped) == CPU_TYPE_X86_64) {
      offset = InFileOrder(entry.offset, swapped);
      size = InFileOrder(entry.size, swapped);
      break;
    }
  }
  if (size == 0) return EFI_NOT_FOUND;
  // Seek even to offset 0, so that the file is at the image the entry names.
  const EFI_STATUS status = FileSeek(file, offset);
  if (EFI_ERROR(status)) return status;
  if (sliceOffsetOut) *sliceOffsetOut = offset;
  if (sliceSizeOut) *sliceSizeOut = size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SelectMachOSlice(FileHandle *file, UINT64 *sliceOffsetOut, UINT32 *sliceSizeOut) {
  if (!file) return EFI_INVALID_PARAMETER;
  UINT8 head[sizeof(FatHeader)];
  const EFI_STATUS status = ReadExactly(file, head, sizeof head);
  if (EFI_ERROR(status)) return status;
  if (MemCompare(head, kContainerSignature, sizeof kContainerSignature) == 0) return FileSeek(file, 0);
  const FatHeader universal = ReadRecord<FatHeader>(head);
  if (universal.magic == FAT_MAGIC || universal.magic == FAT_CIGAM) {
    const bool swapped = universal.magic == FAT_CIGAM;
    return SelectUniversalEntry(file, InFileOrder(universal.nfat_arch, swapped), swapped, sliceOffsetOut, sliceSizeOut);
  }
  return SelectPlainImage(file, sliceOffsetOut, sliceSizeOut);
}
