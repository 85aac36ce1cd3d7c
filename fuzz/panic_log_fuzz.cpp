// The panic check over arbitrary NVRAM: report chunks of any size and number, any stored
// log, any notice byte. The report is never changed, the log left behind is either gone or
// a whole 92-byte record with its signature, and nothing taken is kept.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "display/display_state.h"
#include "firmware/memory.h"
#include "panic/panic_log.h"
#include "boot/hot_keys.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Four hexadecimal digits: a seventeenth chunk is "DEVU,PanicInfo0010", which no scan reaches.
std::u16string ChunkName(unsigned number) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string name = u"DEVU,PanicInfo";
  for (int shift = 12; shift >= 0; shift -= 4) name += digits[(number >> shift) & 0xF];
  return name;
}

EFI_TIME gNow;
EFI_STATUS EFIAPI FuzzedTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *) {
  *time = gNow;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  simfw::InstallConsoleControl(kConsoleModeText);
  if (ConsoleInitialize() != EFI_SUCCESS) __builtin_trap();
  simfw::InstallGraphicsOutput({320, 240});
  simfw::InstallKeyState(0, {});
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) BootModeUpdate(BOOT_MODE_VERBOSE, 0);
  simfw::SetVariable(u"SystemAudioVolume", LOADER_VENDOR_VARIABLE_GUID, kAttributes,
                     in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2)));
  std::vector<simfw::Bytes> chunks;
  const unsigned chunkCount = in.ConsumeIntegralInRange<unsigned>(0, 17);
  for (unsigned n = 0; n < chunkCount; ++n) {
    chunks.push_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300)));
    if (n == 1 && in.ConsumeBool()) chunks.back().resize(0x10001, 0xA5);  // larger than any store
    if (in.ConsumeProbability<float>() < 0.1f) continue;                  // a gap
    simfw::SetVariable(ChunkName(n), LOADER_VENDOR_VARIABLE_GUID, kAttributes, chunks.back());
  }
  std::optional<simfw::Bytes> storedLog;
  if (in.ConsumeBool()) {
    storedLog = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 100));
    simfw::SetVariable(u"DEVU,PanicInfoLog", LOADER_VENDOR_VARIABLE_GUID, kAttributes, *storedLog);
  }
  // Any time record at all, valid or not, as the firmware's clock.
  gNow = EFI_TIME{};
  const simfw::Bytes time = in.ConsumeBytes<uint8_t>(sizeof gNow);
  if (!time.empty()) std::memcpy(&gNow, time.data(), time.size());
  simfw::SystemTable()->RuntimeServices->GetTime = FuzzedTime;

  const size_t liveBefore = MemoryLiveCount();
  CHAR8 *line = nullptr;
  if (in.ConsumeBool()) {
    line = static_cast<CHAR8 *>(PoolAlloc(6));
    if (!line) __builtin_trap();
    std::memcpy(line, " rd=x", 6);
  }
  try {
    CheckPanicLogAndRereadKeys(&line);
  } catch (const simfw::SystemReset &reset) {
    if (reset.type != EfiResetShutdown) __builtin_trap();
  }
  PoolFree(line);
  if (MemoryLiveCount() != liveBefore) __builtin_trap();

  for (unsigned n = 0; n < chunkCount; ++n) {
    const std::optional<simfw::Bytes> chunk = simfw::GetVariable(ChunkName(n), LOADER_VENDOR_VARIABLE_GUID);
    if (chunk && *chunk != chunks[n]) __builtin_trap();
  }
  const std::optional<simfw::Bytes> log = simfw::GetVariable(u"DEVU,PanicInfoLog", LOADER_VENDOR_VARIABLE_GUID);
  if (log && log != storedLog) {
    if (log->size() != 92) __builtin_trap();
    uint32_t signature, newestSlot;
    std::memcpy(&signature, log->data(), 4);
    std::memcpy(&newestSlot, log->data() + 4, 4);
    if (signature != 0x1234 || newestSlot >= 5) __builtin_trap();
  }
  return 0;
}
