// The data hub (Framework) with one platform record, and the vendor device-properties
// buffer, so scenarios can see both reach the kernel's device tree.
//   protocol datahub           one record: "DataHubProbe" = "shim"
//   protocol deviceproperties  a 16-byte property buffer
#include "e2e/efi/shim/protocols.h"
#include "efi/protocols/data_hub.h"
#include "efi/protocols/device_properties.h"
#include "firmware/text.h"

namespace {

constexpr CHAR16 kProbeName[] = u"DataHubProbe";
constexpr CHAR8 kProbeValue[] = {'s', 'h', 'i', 'm'};

struct ProbeRecord {
  EFI_DATA_RECORD_HEADER header;
  PLATFORM_DATA_RECORD fields;
  CHAR16 name[sizeof kProbeName / sizeof kProbeName[0]];
  CHAR8 value[sizeof kProbeValue];
};
constinit ProbeRecord gProbe = {};

// One record: the first call returns it and says it was the last.
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL *, UINT64 *monotonicCount, EFI_EVENT *,
                                EFI_DATA_RECORD_HEADER **record) {
  if (!monotonicCount || !record) return EFI_INVALID_PARAMETER;
  if (*monotonicCount != 0) return EFI_NOT_FOUND;
  *record = &gProbe.header;
  *monotonicCount = 0;
  return EFI_SUCCESS;
}

constinit EFI_DATA_HUB_PROTOCOL gDataHub = {nullptr, GetNextRecord, nullptr, nullptr};

constexpr CHAR8 kPropertyBuffer[16] = {'s', 'h', 'i', 'm', ' ', 'p', 'r', 'o', 'p', 'e', 'r', 't', 'i', 'e', 's', 0};

EFI_STATUS EFIAPI GetPropertyBuffer(DEVICE_PROPERTIES_PROTOCOL *, void *buffer, UINT32 *size) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (*size < sizeof kPropertyBuffer || !buffer) {
    *size = sizeof kPropertyBuffer;
    return EFI_BUFFER_TOO_SMALL;
  }
  MemCopy(buffer, kPropertyBuffer, sizeof kPropertyBuffer);
  *size = sizeof kPropertyBuffer;
  return EFI_SUCCESS;
}

constinit DEVICE_PROPERTIES_PROTOCOL gDeviceProperties = {{}, GetPropertyBuffer};

}  // namespace

EFI_STATUS InstallDataHubProtocol(const CHAR8 *) {
  gProbe.header.Version = 0x0100;
  gProbe.header.HeaderSize = sizeof gProbe.header;
  gProbe.header.RecordSize = sizeof gProbe;
  gProbe.header.ProducerName = PLATFORM_DATA_PRODUCER_GUID;
  gProbe.fields.NameSize = sizeof gProbe.name;
  gProbe.fields.ValueSize = sizeof gProbe.value;
  MemCopy(gProbe.name, kProbeName, sizeof gProbe.name);
  MemCopy(gProbe.value, kProbeValue, sizeof gProbe.value);
  return InstallOnNewHandle(EFI_DATA_HUB_PROTOCOL_GUID, &gDataHub);
}

EFI_STATUS InstallDevicePropertiesProtocol(const CHAR8 *) {
  return InstallOnNewHandle(DEVICE_PROPERTIES_PROTOCOL_GUID, &gDeviceProperties);
}
