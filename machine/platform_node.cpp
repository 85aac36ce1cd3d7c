// /efi/platform: the system UUID and every named value the platform producer logged in
// the data hub ("FSBFrequency", "Model", ...).
#include "efi/protocols/data_hub.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "machine/platform_facts.h"

namespace {

struct NamedValue {
  const CHAR16 *name;
  UINT32 nameSize;
  const UINT8 *value;
  UINT32 valueSize;
};

// False for other producers and for records whose sizes reach past the record.
bool ReadPlatformRecord(const EFI_DATA_RECORD_HEADER *record, NamedValue *out) {
  if (!GuidEqual(record->ProducerName, PLATFORM_DATA_PRODUCER_GUID)) return false;
  constexpr UINT64 kFixed = sizeof(EFI_DATA_RECORD_HEADER) + sizeof(PLATFORM_DATA_RECORD);
  if (record->RecordSize < kFixed) return false;
  const auto *data = reinterpret_cast<const UINT8 *>(record) + sizeof(EFI_DATA_RECORD_HEADER);
  const auto *fields = reinterpret_cast<const PLATFORM_DATA_RECORD *>(data);
  if (kFixed + fields->NameSize + static_cast<UINT64>(fields->ValueSize) > record->RecordSize) return false;
  out->name = reinterpret_cast<const CHAR16 *>(data + sizeof(PLATFORM_DATA_RECORD));
  out->nameSize = fields->NameSize;
  out->value = data + sizeof(PLATFORM_DATA_RECORD) + fields->NameSize;
  out->valueSize = fields->ValueSize;
  return true;
}

void PublishDataHubRecords(DeviceTreeNode *platform) {
  EFI_DATA_HUB_PROTOCOL *hub = nullptr;
  if (!gBS || EFI_ERROR(ProtocolLocate(EFI_DATA_HUB_PROTOCOL_GUID, &hub)) || !hub) return;
  UINT64 cursor = 0;
  do {
    EFI_DATA_RECORD_HEADER *record = nullptr;
    if (EFI_ERROR(hub->GetNextRecord(hub, &cursor, nullptr, &record)) || !record) return;
    NamedValue entry;
    if (!ReadPlatformRecord(record, &entry)) continue;
    const UINTN units = entry.nameSize / 2;
    const UINTN nameBufferSize = units * 3 + 1;
    PoolPtr<CHAR8> name = PoolPtr<CHAR8>::Allocate(nameBufferSize);
    if (!name) return;
    if (EFI_ERROR(Utf16ToUtf8(entry.name, units, name.Get(), nameBufferSize))) continue;
    (void)DeviceTreeAddProperty(platform, name.Get(), entry.value, entry.valueSize, true);  // only nodes are reported
  } while (cursor != 0);
}

}  // namespace

EFI_STATUS PublishPlatformNode() {
  DeviceTreeNode *platform = DeviceTreeFindNode("/efi/platform", true);
  if (!platform) return EFI_OUT_OF_RESOURCES;
  (void)DeviceTreeAddProperty(platform, "system-id", gPlatformFacts.systemUuid, sizeof gPlatformFacts.systemUuid, true);
  PublishDataHubRecords(platform);
  return EFI_SUCCESS;
}
