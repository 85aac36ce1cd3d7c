// The data hub and the device-property protocol of the simulated firmware.
#include <cstring>
#include <memory>

#include "efi/protocols/data_hub.h"
#include "efi/protocols/device_properties.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Serves two firmware protocols to the loader: a data hub whose records are read one by one with a
// cursor, and a device-property buffer read with the usual size query. Tests add records through
// AddDataHubRecord or AddPlatformData, which installs the hub if there is none yet. Both models
// are owned by the firmware's kept list and reached through two global pointers, which
// ResetPlatformModels must clear when that list goes.
struct SimDataHub {
  EFI_DATA_HUB_PROTOCOL protocol;  // first: the loader's pointer is the model's
  std::vector<std::shared_ptr<uint8_t[]>> records;
};

struct SimDeviceProperties {
  DEVICE_PROPERTIES_PROTOCOL protocol;  // first, as above
  Bytes buffer;
  int calls = 0;
};

SimDataHub *gDataHub = nullptr;
SimDeviceProperties *gDeviceProperties = nullptr;

// Record i carries the monotonic count i + 1; the cursor names the record to return next.
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL *self, UINT64 *monotonicCount, EFI_EVENT *,
                                EFI_DATA_RECORD_HEADER **record) {
  if (!self || !monotonicCount || !record) return EFI_INVALID_PARAMETER;
  auto *hub = reinterpret_cast<SimDataHub *>(self);
  // A cursor of 0 starts at the first record, and 0 comes back with the last one. With three
  // records the cursor goes 0, 2, 3, 0, so a caller stops when it sees 0 again.
  const uint64_t index = *monotonicCount == 0 ? 0 : *monotonicCount - 1;
  if (index >= hub->records.size()) return EFI_NOT_FOUND;
  *record = reinterpret_cast<EFI_DATA_RECORD_HEADER *>(hub->records[index].get());
  *monotonicCount = index + 1 < hub->records.size() ? index + 2 : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPropertyBuffer(DEVICE_PROPERTIES_PROTOCOL *self, void *buffer, UINT32 *size) {
  if (!self || !size) return EFI_INVALID_PARAMETER;
  auto *model = reinterpret_cast<SimDeviceProperties *>(self);
  ++model->calls;
  // This test precedes the null check on buffer, so a call with size 0 and no buffer learns the
  // size needed. An empty property buffer passes it and still requires a non-null buffer.
  if (*size < model->buffer.size()) {
    *size = static_cast<UINT32>(model->buffer.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (!model->buffer.empty()) std::memcpy(buffer, model->buffer.data(), model->buffer.size());
  *size = static_cast<UINT32>(model->buffer.size());
  return EFI_SUCCESS;
}

}  // namespace

namespace detail {
void ResetConfigurationTable();
void ResetFlash();

// With a stale gDataHub, AddDataHubRecord would skip the install and write to a freed hub.
void ResetPlatformModels() {
  gDataHub = nullptr;  // the objects themselves went with the old firmware's kept list
  gDeviceProperties = nullptr;
  ResetConfigurationTable();
  ResetFlash();
}
}  // namespace detail

void InstallDataHub() {
  auto hub = std::make_unique<SimDataHub>();
  hub->protocol = {};
  hub->protocol.GetNextRecord = GetNextRecord;
  gDataHub = Keep(std::move(hub));
  InstallProtocol(NewHandle(), EFI_DATA_HUB_PROTOCOL_GUID, &gDataHub->protocol);
}

void AddDataHubRecord(const EFI_GUID &producer, const Bytes &data, uint32_t recordSize) {
  if (!gDataHub) InstallDataHub();
  const size_t size = sizeof(EFI_DATA_RECORD_HEADER) + data.size();
  // Each record has its own allocation, so pointers already given to the loader stay valid when
  // the vector grows.
  std::shared_ptr<uint8_t[]> block(new uint8_t[size]);
  EFI_DATA_RECORD_HEADER header{};
  header.Version = 0x100;
  header.HeaderSize = sizeof header;
  // A nonzero recordSize makes the header claim a size other than the real one, which lets tests
  // present malformed records.
  header.RecordSize = recordSize ? recordSize : static_cast<UINT32>(size);
  header.ProducerName = producer;
  header.LogMonotonicCount = gDataHub->records.size() + 1;
  std::memcpy(block.get(), &header, sizeof header);
  if (!data.empty()) std::memcpy(block.get() + sizeof header, data.data(), data.size());
  gDataHub->records.push_back(block);
}

void AddPlatformData(const std::u16string &name, const Bytes &value, bool terminated) {
  Bytes nameBytes;
  for (char16_t c : name) {
    nameBytes.push_back(static_cast<uint8_t>(c));
    nameBytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The terminator counts in the name length stored below: a two-letter name takes 6 bytes with it
  // and 4 without.
  if (terminated) nameBytes.insert(nameBytes.end(), {0, 0});
  Bytes data(16, 0x5A);  // not read by the loader
  // After the 16 filler bytes come the name length at 16, the value length at 20, then the name
  // and the value back to back.
  PutLe(data, 16, nameBytes.size(), 4);
  PutLe(data, 20, value.size(), 4);
  data.insert(data.end(), nameBytes.begin(), nameBytes.end());
  data.insert(data.end(), value.begin(), value.end());
  AddDataHubRecord(PLATFORM_DATA_PRODUCER_GUID, data);
}

void InstallDeviceProperties(const Bytes &buffer) {
  auto model = std::make_unique<SimDeviceProperties>();
  model->protocol = {};
  model->protocol.GetPropertyBuffer = GetPropertyBuffer;
  model->buffer = buffer;
  gDeviceProperties = Keep(std::move(model));
  InstallProtocol(NewHandle(), DEVICE_PROPERTIES_PROTOCOL_GUID, &gDeviceProperties->protocol);
}

// Counts size queries as well as fills, for the model installed last.
int DevicePropertyCalls() { return gDeviceProperties ? gDeviceProperties->calls : 0; }

}  // namespace simfw
