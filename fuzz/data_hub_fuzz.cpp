// The firmware's data-hub records through the /efi/platform publication: records of any
// producer, with name and value sizes that may lie, names that are not UTF-16, and record
// sizes shorter than the bytes behind them. Each record lives in a heap block exactly as
// long as the simulated hub made it (ASan watches its end). Every published property must
// be the value of a record that holds it whole, and a reset tree gives back every block.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/protocols/data_hub.h"
#include "firmware/memory.h"
#include "fuzz/fuzz_support.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr size_t kHeader = 72;
constexpr size_t kFixed = kHeader + 24;  // the header, 16 unread bytes, the two sizes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const size_t blocks = FuzzFreshFirmware();
  FuzzedDataProvider in(data, size);
  FuzzCheck(DeviceTreeInitialize() == EFI_SUCCESS);

  simfw::InstallDataHub();
  std::vector<simfw::Bytes> values;  // what a record may have published
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < count; ++i) {
    const bool platform = in.ConsumeProbability<float>() < 0.85f;
    EFI_GUID producer = PLATFORM_DATA_PRODUCER_GUID;
    if (!platform) in.ConsumeData(&producer, sizeof producer);
    const simfw::Bytes name = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));
    const simfw::Bytes value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    uint32_t nameSize = static_cast<uint32_t>(name.size()), valueSize = static_cast<uint32_t>(value.size());
    if (in.ConsumeProbability<float>() < 0.2f) nameSize = in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeProbability<float>() < 0.2f) valueSize = in.ConsumeIntegral<uint32_t>();
    simfw::Bytes body(16, 0x5A);
    simfw::PutLe(body, 16, nameSize, 4);
    simfw::PutLe(body, 20, valueSize, 4);
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), value.begin(), value.end());
    if (in.ConsumeBool()) body.resize(in.ConsumeIntegralInRange<size_t>(0, body.size()));  // cut short
    const size_t exact = kHeader + body.size();
    // The record size never claims more than the block holds: that is the firmware's promise.
    const uint32_t recordSize =
        in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(1, static_cast<uint32_t>(exact));
    simfw::AddDataHubRecord(producer, body, recordSize);
    const uint64_t claimed = recordSize ? recordSize : exact;
    if (platform && claimed >= kFixed && kFixed + static_cast<uint64_t>(nameSize) + valueSize <= claimed) {
      const size_t at = 24 + nameSize;
      values.push_back(simfw::Bytes(body.begin() + at, body.begin() + at + valueSize));
    }
  }

  FuzzCheck(PublishPlatformNode() == EFI_SUCCESS);
  const DeviceTreeNode *node = DeviceTreeFindNode("/efi/platform", false);
  FuzzCheck(node != nullptr);
  size_t published = 0;
  for (const DeviceTreeProperty *p = node->firstProperty; p; p = p->next) {
    if (std::strcmp(p->name, "system-id") == 0 || std::strcmp(p->name, "name") == 0) continue;
    ++published;
    const auto *bytes = static_cast<const uint8_t *>(p->value);
    bool matches = false;
    for (const simfw::Bytes &v : values)
      matches |= v.size() == p->length && (v.empty() || std::memcmp(v.data(), bytes, v.size()) == 0);
    FuzzCheck(matches);
  }
  FuzzCheck(published <= values.size());
  UINT32 length = 0;
  FuzzCheck(DeviceTreeFlatten(nullptr, &length) == EFI_SUCCESS);
  DeviceTreeReset();
  FuzzCheck(simfw::LivePoolBlocks() == blocks);
  return 0;
}
