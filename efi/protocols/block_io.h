/*
 * Declares two ways to reach a disk: block I/O, addressed in whole blocks, and disk I/O, addressed
 * by byte offset. Block size and media id come from the media record, and the id is passed back
 * with each read or write so that a changed medium is detected.
 */
#pragma once
#include "efi/efi_system_table.h"

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  /* The last valid address, not a count: with 512-byte blocks and LastBlock 999 the medium holds
     1000 * 512 = 512000 bytes. */
  EFI_LBA LastBlock;
};
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
/* IoAlign ends at byte 20; the forced 8-byte alignment of EFI_LBA moves LastBlock to 24. */
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extendedVerification);
  EFI_STATUS(EFIAPI *ReadBlocks)
  (EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)
  (EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *self);
};
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ReadDisk)
  (EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *WriteDisk)
  (EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN bufferSize, VOID *buffer);
};
