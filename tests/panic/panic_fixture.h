// The panic tests' setting: report chunks and the panic log in NVRAM, a console and a
// screen, keys held, and boots at chosen times of day.
#pragma once
#include <zlib.h>

#include <algorithm>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "display/display_state.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "panic/panic_log.h"
#include "boot/hot_keys.h"
#include "tests/support/sim_test.h"

namespace panic_test {

using simfw::Bytes;

constexpr uint32_t kLogAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint64_t kSecond = 1000000000ull;

const std::string kStars(63, '*');
const std::string kNotice =
    "\r\n" + kStars + "\r\nThis system was automatically rebooted after panic\r\n" + kStars + "\r\n";

inline std::u16string ChunkName(unsigned number) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  return std::u16string(u"DEVU,PanicInfo000") + digits[number & 0xF];
}

// A report chunk whose bytes depend on seed, so that reports differ in their CRC.
inline Bytes ChunkBytes(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 8));
  return bytes;
}

// The log as stored: signature, newest slot, last CRC and five times.
struct StoredLog {
  uint32_t signature = 0x1234;
  uint32_t newestSlot = 0;
  uint32_t lastCrc = 0;
  EFI_TIME times[5] = {};
};
static_assert(sizeof(StoredLog) == 92);

// 2026-12-20 12:00:00 plus seconds (within the hour), as the simulated clock starts.
inline EFI_TIME TimeAt(unsigned seconds) {
  return EFI_TIME{2026,
                  12,
                  20,
                  12,
                  static_cast<UINT8>(seconds / 60),
                  static_cast<UINT8>(seconds % 60),
                  0,
                  0,
                  EFI_UNSPECIFIED_TIMEZONE,
                  0,
                  0};
}
inline bool SameTime(const EFI_TIME &a, const EFI_TIME &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PanicTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    StartFirmware();
  }
  // Console, screen and keys as on a machine in graphics mode.
  void StartFirmware() {
    simfw::InstallConsoleControl(kConsoleModeGraphics);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    screen = &simfw::InstallGraphicsOutput();
    simfw::InstallKeyState(0, {});
  }

  static void SetVar(const std::u16string &name, const Bytes &data, uint32_t attributes = kLogAttributes) {
    simfw::SetVariable(name, LOADER_VENDOR_VARIABLE_GUID, attributes, data);
  }
  static void EnableNotice(uint8_t volume = 0x80) { SetVar(u"SystemAudioVolume", {volume}); }
  // A report of these chunk sizes, chunk n filled with ChunkBytes(size, seed + n).
  static Bytes SetReport(const std::vector<size_t> &sizes, unsigned seed = 0) {
    Bytes whole;
    for (unsigned n = 0; n < sizes.size(); ++n) {
      const Bytes chunk = ChunkBytes(sizes[n], seed + n);
      SetVar(ChunkName(n), chunk);
      whole.insert(whole.end(), chunk.begin(), chunk.end());
    }
    return whole;
  }
  static uint32_t Crc(const Bytes &bytes) {
    return static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
  }

  static std::optional<StoredLog> Log() {
    const std::optional<Bytes> bytes = simfw::GetVariable(u"DEVU,PanicInfoLog", LOADER_VENDOR_VARIABLE_GUID);
    if (!bytes) return std::nullopt;
    EXPECT_EQ(bytes->size(), sizeof(StoredLog));
    StoredLog log;
    std::memcpy(&log, bytes->data(), std::min(bytes->size(), sizeof log));
    return log;
  }
  static uint32_t LogAttributes() {
    UINT32 attributes = 0;
    UINTN size = 0;
    gRT->GetVariable(u"DEVU,PanicInfoLog", &LOADER_VENDOR_VARIABLE_GUID, &attributes, &size, nullptr);
    return attributes;
  }
  static void SetLog(const StoredLog &log, uint32_t attributes = kLogAttributes) {
    const auto *p = reinterpret_cast<const uint8_t *>(&log);
    SetVar(u"DEVU,PanicInfoLog", Bytes(p, p + sizeof log), attributes);
  }

  // One boot's check at the given second of the test hour; true when it shut the machine down.
  bool BootAt(unsigned seconds, CHAR8 **commandLine = nullptr) {
    simfw::SetTime(TimeAt(seconds));
    simfw::ClearConsole();
    return Check(commandLine);
  }
  bool Check(CHAR8 **commandLine = nullptr) {
    reset.reset();
    try {
      CheckPanicLogAndRereadKeys(commandLine);
      return false;
    } catch (const simfw::SystemReset &r) {
      reset = r;
      return true;
    }
  }

  simfw::SimScreen *screen = nullptr;
  std::optional<simfw::SystemReset> reset;
};

}  // namespace panic_test
