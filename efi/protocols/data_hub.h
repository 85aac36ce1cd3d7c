// The Framework data hub, declared as far as the loader uses it: records are read one
// after another with a monotonic-count cursor.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID EFI_DATA_HUB_PROTOCOL_GUID = {
    0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

struct EFI_DATA_RECORD_HEADER {
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 RecordSize;  // header and data
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  UINT64 DataRecordClass;
  EFI_TIME LogTime;
  UINT64 LogMonotonicCount;
};
static_assert(sizeof(EFI_DATA_RECORD_HEADER) == 72);
static_assert(__builtin_offsetof(EFI_DATA_RECORD_HEADER, RecordSize) == 4);
static_assert(__builtin_offsetof(EFI_DATA_RECORD_HEADER, ProducerName) == 24);
static_assert(__builtin_offsetof(EFI_DATA_RECORD_HEADER, LogMonotonicCount) == 64);

struct EFI_DATA_HUB_PROTOCOL {
  VOID *LogData;  // not called by the loader
  // *monotonicCount 0 starts at the first record; afterwards it names the next one, or 0
  // when the record returned was the last.
  EFI_STATUS(EFIAPI *GetNextRecord)
  (EFI_DATA_HUB_PROTOCOL *self, UINT64 *monotonicCount, EFI_EVENT *filterDriver, EFI_DATA_RECORD_HEADER **record);
  VOID *RegisterFilterDriver;    // not called
  VOID *UnregisterFilterDriver;  // not called
};
static_assert(__builtin_offsetof(EFI_DATA_HUB_PROTOCOL, GetNextRecord) == 4);

// Records of the platform producer carry one named value each, after the record header:
// 16 bytes the loader does not read, the sizes, the UTF-16 name, then the value.
inline constexpr EFI_GUID PLATFORM_DATA_PRODUCER_GUID = {
    0x64517CC8, 0x6561, 0x4051, {0xB0, 0x3C, 0x59, 0x64, 0xB6, 0x0F, 0x4C, 0x7A}};

struct PLATFORM_DATA_RECORD {
  UINT8 Unread[16];
  UINT32 NameSize;   // bytes
  UINT32 ValueSize;  // bytes
};
static_assert(sizeof(PLATFORM_DATA_RECORD) == 24);
static_assert(__builtin_offsetof(PLATFORM_DATA_RECORD, NameSize) == 16);
