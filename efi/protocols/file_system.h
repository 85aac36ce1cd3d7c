/*
 * Describes file access on a firmware volume. OpenVolume yields the root directory as an
 * EFI_FILE_PROTOCOL, and Open on that handle yields further handles of the same type, each to be
 * closed in turn. GetInfo fills a buffer with a variable-length record such as EFI_FILE_INFO,
 * chosen by GUID.
 */
#pragma once
#include "efi/efi_system_table.h"

struct EFI_FILE_PROTOCOL;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

/* Open accepts read, read with write, or all three mode bits together; write or create alone is
   invalid. */
constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;
constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)
  (EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **newHandle, const CHAR16 *fileName, UINT64 openMode, UINT64 attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
  /* Closes the handle even when the deletion fails, so the handle must not be used afterwards. */
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
  /* *bufferSize is the room on entry and the bytes read on return; 0 with success means the end of
     the file. On a directory handle each read returns one EFI_FILE_INFO entry. */
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, UINT64 *position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, UINT64 position);
  EFI_STATUS(EFIAPI *GetInfo)
  (EFI_FILE_PROTOCOL *self, const EFI_GUID *informationType, UINTN *bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *informationType, UINTN bufferSize, VOID *buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
};
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Flush) == 8 + 9 * 4);

struct EFI_FILE_INFO {
  /* The size of this record including the name, unlike FileSize, which is the length of the file's
     contents. */
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(__builtin_offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(__builtin_offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(__builtin_offsetof(EFI_FILE_INFO, Attribute) == 72);
/* Three sizes, three times and the attributes precede the name: 24 + 48 + 8 = 80. A buffer needs
   room for the whole name beyond that. */
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == 80);
