// The hibernation variables from arbitrary bytes through CheckHibernation: "boot-switch-vars",
// "boot-signature" and "boot-image-key" of any size, "boot-image" as any bytes or as the
// partition's path with any file-node text, an optional controller key and asynchronous
// reader, and whatever the disk holds where the offset points. Whatever the variables say,
// the loader answers, resumes or restarts; the key variables are gone once it has looked,
// no image key stays behind when it does not answer true, and nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "fuzz/fuzz_support.h"
#include "devicetree/device_tree.h"
#include "hibernate/hibernate.h"
#include "hibernate/resume_state.h"
#include "tests/simfw/sim_hibernation.h"
#include "tests/simfw/simfw.h"

namespace {

using Bytes = simfw::Bytes;

enum : uint16_t {
  kSwitchVars = 1 << 0,
  kSignature = 1 << 1,
  kImageKey = 1 << 2,
  kBootImage = 1 << 3,
  kRawBootImage = 1 << 4,
  kControllerKeys = 1 << 5,
  kAsyncRead = 1 << 6,
  kSafeMode = 1 << 7,
  kVolumeKey = 1 << 8,
};

bool Has(const char16_t *name) { return simfw::GetVariable(name, LOADER_VENDOR_VARIABLE_GUID).has_value(); }
bool ImageKeyWiped() {
  const ResumeState &state = HibernateState();
  return std::all_of(state.imageKey, state.imageKey + HIBERNATE_KEY_SIZE, [](UINT8 b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  const auto flags = in.ConsumeIntegral<uint16_t>();
  simfw::SimDisk &disk = simfw::AddDisk(simfw::DevicePathBuilder().Pci(3, 0x1F).End(), 512);
  simfw::GptPartition p{};
  p.typeGuid[0] = 0x48;
  p.uniqueGuid[0] = 0x91;
  p.firstLba = 64;
  p.lastLba = 500;
  p.name = u"system";
  simfw::SimBlockDevice &partition = disk.AddPartition(p);
  // Firmware always keeps runtime memory: its services, the reset among them, outlive the exit.
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x5F00000, 1, 0x5C);

  // The size of the variable written, 0 when there is none.
  const auto put = [&](const char16_t *name, uint16_t flag, size_t largest) -> size_t {
    const Bytes value = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, largest));
    if (!(flags & flag) || value.empty()) return 0;
    simfw::SetVariable(name, LOADER_VENDOR_VARIABLE_GUID, 7, value);
    return value.size();
  };
  const size_t switchVarsSize = put(u"boot-switch-vars", kSwitchVars, 80);
  const size_t signatureSize = put(u"boot-signature", kSignature, 40);
  put(u"boot-image-key", kImageKey, 40);
  if (flags & kRawBootImage) {
    put(u"boot-image", kBootImage, 160);
  } else {
    // The partition's own path with a file node: "offset[:volume]" as the kernel writes it.
    const std::string text = in.ConsumeRandomLengthString(72);
    Bytes path = disk.PartitionDevicePath(1);
    path.resize(path.size() - 4);
    simfw::DevicePathBuilder builder;
    builder.bytes = path;
    if (flags & kBootImage)
      simfw::SetVariable(u"boot-image", LOADER_VENDOR_VARIABLE_GUID, 7,
                         builder.File(std::u16string(text.begin(), text.end())).End());
  }
  const Bytes backupKey = in.ConsumeBytes<uint8_t>(32);
  if (flags & kControllerKeys) {
    simfw::SimControllerKeys &keys = simfw::InstallControllerKeys();
    keys.values[CONTROLLER_KEY_HBKP] = backupKey;
    keys.values[CONTROLLER_KEY_MSWR] = in.ConsumeBytes<uint8_t>(1);
    keys.values[CONTROLLER_KEY_MSPS] = in.ConsumeBytes<uint8_t>(2);
  }
  if (flags & kAsyncRead) simfw::InstallAsyncBlockRead(disk).pollsUntilDone = in.ConsumeIntegralInRange(1, 3);
  if (flags & kSafeMode) BootModeUpdate(BOOT_MODE_SAFE, 0);
  Bytes volumeKey = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 20));
  // The rest is the partition's contents from its start: an image for offsets that fit.
  const Bytes contents = in.ConsumeRemainingBytes<uint8_t>();
  if (!contents.empty())
    simfw::WriteDevice(
        disk, partition, 0,
        Bytes(contents.begin(), contents.begin() + std::min<size_t>(contents.size(), partition.byteCount)));

  FuzzCheck(DeviceTreeInitialize() == EFI_SUCCESS);
  const size_t recordsBefore = MemoryLiveCount();
  UINT8 uuid[16] = {};
  bool answered = false, restarted = false, entered = false;
  try {
    answered = CheckHibernation(uuid);
    // The volume key, when one is found, completes the image key; there is no way back.
    if (answered && (flags & kVolumeKey)) ResumeWithVolumeKey(volumeKey.data(), volumeKey.size());
  } catch (const simfw::SystemReset &reset) {
    restarted = true;
    FuzzCheck(reset.type == EfiResetCold);
  } catch (const simfw::KernelEntered &) {
    entered = true;
  }
  if (flags & kSafeMode) {
    FuzzCheck(!answered && !restarted && !entered);
    return 0;
  }
  // Every key variable the loader read is gone, whatever its size; the image key is read
  // only after a signature that fits.
  FuzzCheck(!Has(u"boot-switch-vars"));
  const bool switchVarsUsed = switchVarsSize && switchVarsSize <= 44;
  if (!switchVarsUsed && signatureSize) FuzzCheck(!Has(u"boot-signature"));
  if (!switchVarsUsed && signatureSize && signatureSize <= 20) FuzzCheck(!Has(u"boot-image-key"));
  // Past the decryption the image key is not needed: it is gone when the restore code
  // starts, and whenever the loader does not wait with it for a volume key.
  if (entered) {
    FuzzCheck(ImageKeyWiped());
    return 0;  // boot services are gone with what the restore code was given
  }
  FuzzCheck(answered || ImageKeyWiped());
  // A restart throws only once the loader has returned to where it restarts: by then it
  // has given back everything, as on every other way out, unless boot services were left
  // before the resume failed (nothing can be given back then).
  if (gBS) FuzzCheck(MemoryLiveCount() == recordsBefore);
  DeviceTreeReset();
  return 0;
}
