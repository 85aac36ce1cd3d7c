// The device-properties blob as the firmware's protocol hands it out: any bytes, any size,
// and a protocol that may ask for more room again and again. The published property must
// be the blob unchanged, and nothing the publication allocated may stay behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "efi/protocols/device_properties.h"
#include "firmware/memory.h"
#include "fuzz/fuzz_support.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "tests/simfw/simfw.h"

namespace {

// A protocol whose answers the input decides: the blob, and for the first calls a size it
// claims to need (growing, shrinking or unchanged) before it gives the blob.
struct FuzzProperties {
  DEVICE_PROPERTIES_PROTOCOL protocol;  // first: the loader's pointer is the model's
  std::vector<uint8_t> blob;
  std::vector<uint32_t> claims;
  size_t calls = 0;
};

EFI_STATUS EFIAPI GetPropertyBuffer(DEVICE_PROPERTIES_PROTOCOL *self, void *buffer, UINT32 *size) {
  auto *model = reinterpret_cast<FuzzProperties *>(self);
  FuzzCheck(size != nullptr && ++model->calls < 64);  // the loader does not loop for ever on honest sizes
  if (model->calls <= model->claims.size()) {
    *size = model->claims[model->calls - 1];
    return EFI_BUFFER_TOO_SMALL;
  }
  if (*size < model->blob.size()) {
    *size = static_cast<UINT32>(model->blob.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  FuzzCheck(buffer != nullptr);
  if (!model->blob.empty()) std::memcpy(buffer, model->blob.data(), model->blob.size());
  *size = static_cast<UINT32>(model->blob.size());
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t blocks = FuzzFreshFirmware();
  FuzzedDataProvider in(data, size);
  FuzzCheck(DeviceTreeInitialize() == EFI_SUCCESS);
  FuzzProperties model{};
  model.protocol.GetPropertyBuffer = GetPropertyBuffer;
  const size_t claims = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < claims; ++i) model.claims.push_back(in.ConsumeIntegralInRange<uint32_t>(0, 70000));
  model.blob = in.ConsumeRemainingBytes<uint8_t>();
  simfw::InstallProtocol(simfw::NewHandle(), DEVICE_PROPERTIES_PROTOCOL_GUID, &model.protocol);

  FuzzCheck(PublishFirmwareDescription() == EFI_SUCCESS);
  const DeviceTreeNode *efi = DeviceTreeFindNode("/efi", false);
  FuzzCheck(efi != nullptr);
  UINT32 length = 0;
  const auto *published = static_cast<const uint8_t *>(DeviceTreeGetProperty(efi, "device-properties", &length));
  if (model.blob.empty()) {
    FuzzCheck(published == nullptr);
  } else {
    FuzzCheck(published != nullptr && length == model.blob.size() &&
              std::memcmp(published, model.blob.data(), length) == 0);
  }
  DeviceTreeReset();
  FuzzCheck(simfw::LivePoolBlocks() == blocks);
  return 0;
}
