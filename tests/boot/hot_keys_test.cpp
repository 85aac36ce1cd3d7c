// Hot keys and the kernel slide: each table row is one combination held at start.
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/firmware_recovery.h"
#include "boot/hot_keys.h"
#include "state/kernel_slide.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/memory.h"
#include "tests/support/sim_test.h"

namespace {

// Sets up held keys, firmware variables and processor features on the simulated firmware, then
// checks the boot mode bits, recovery image starts and slide offset that follow. The hot key tests
// go through ReadHotKeys, which also starts firmware recovery when Command-R asks for it. The
// kernel slide shares the mode word with them, since a safe boot or Command-S-minus turns it off
// again. Tables call Reset for each row, as the exact comparisons need a mode word without bits
// from the row before.
constexpr UINT32 kSlid = BOOT_MODE_SLIDE;

// The modifiers are a bit mask, with left and right keys apart: Shift is 0x02 or 0x20, Command
// 0x08 or 0x80. The codes are the other keys held at the same time.
struct HotKeyCase {
  const char *name;
  UINT16 modifiers;
  std::vector<UINT16> codes;
  UINT32 expectedMode;  // BootMode after a slid start and ReadHotKeys
};

class HotKeysTest : public SimTest {};

TEST_F(HotKeysTest, CombinationsTable) {
  // Shift gives a safe boot only without other modifiers, and a safe boot loses the slide. The
  // letters count only with Command. Adding minus to Command-S leaves the mode at 0: no slide, and
  // neither verbose nor single-user.
  const std::vector<HotKeyCase> cases = {
      {"nothing", 0, {}, kSlid},
      {"shift alone", 0x02, {}, BOOT_MODE_SAFE},
      {"right shift alone", 0x20, {}, BOOT_MODE_SAFE},
      {"shift with option", 0x22 | 0x04, {}, kSlid},
      {"shift with control", 0x02 | 0x01, {}, kSlid},
      {"command-V", 0x08, {kHotKeyV}, kSlid | BOOT_MODE_VERBOSE},
      {"right command-V", 0x80, {kHotKeyV}, kSlid | BOOT_MODE_VERBOSE},
      {"command-S", 0x08, {kHotKeyS}, kSlid | BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER},
      {"command-S-minus", 0x08, {kHotKeyS, kHotKeyMinus}, 0},
      {"command-V-S", 0x08, {kHotKeyV, kHotKeyS}, kSlid | BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER},
      {"command-R", 0x08, {kHotKeyR}, kSlid | BOOT_MODE_RECOVERY_REQUESTED},
      {"V without command", 0, {kHotKeyV}, kSlid},
      {"command-shift-V is not safe", 0x0A, {kHotKeyV}, kSlid | BOOT_MODE_VERBOSE},
      {"other keys ignored", 0x08, {0x7004, 0x7005}, kSlid},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    simfw::InstallKeyState(c.modifiers, c.codes);
    // The slide is on before the keys are read, so a row can show the keys taking it away. Value 3
    // gives 3 << 21, which is 6 MiB.
    SetKernelSlide(true, 3);
    EXPECT_EQ(ReadHotKeys(), EFI_SUCCESS) << c.name;
    // A mask of all ones returns the whole mode word, so an unexpected extra bit fails the row
    // too.
    EXPECT_EQ(BootModeTest(0xFFFFFFFFu), c.expectedMode) << c.name;
    EXPECT_EQ(GetSlideOffset(), (c.expectedMode & kSlid) ? 3u << 21 : 0u) << c.name;
  }
}

TEST_F(HotKeysTest, MissingOrFailingKeyStateEndsTheBoot) {
  EXPECT_EQ(ReadHotKeys(), EFI_NOT_FOUND);
  // Now the protocol is there but its read fails; that status is passed on unchanged.
  simfw::InstallKeyState(0, {}, SIZE_MAX, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadHotKeys(), EFI_DEVICE_ERROR);
}

TEST_F(HotKeysTest, HibernationResumeReadsNoKeys) {
  // The test above shows that a missing protocol gives EFI_NOT_FOUND, so success here means the
  // resume bit ended the function before the lookup.
  BootModeUpdate(BOOT_MODE_HIBERNATE_RESUME, 0);
  EXPECT_EQ(ReadHotKeys(), EFI_SUCCESS) << "no key-state protocol needed";
}

TEST_F(HotKeysTest, MoreReportedKeysThanTheArrayHoldsReadsOnlyTheArray) {
  std::vector<UINT16> codes(32, 0x7004);
  // The last slot of the 32 holds the only key that matters, so a loop that stops one short would
  // miss it. The reported count of 500 must not carry the reading past the array.
  codes[31] = kHotKeyV;
  simfw::InstallKeyState(0x08, codes, 500);
  EXPECT_EQ(ReadHotKeys(), EFI_SUCCESS);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_VERBOSE));
}

TEST_F(HotKeysTest, FirmwareRecoveryReactsOnlyToCommandR) {
  const auto path = simfw::DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, simfw::Bytes(20, 0)).End();
  EFI_HANDLE skipped = simfw::AddFirmwareVolume(path, false, true);  // no marker protocol: skipped
  EFI_HANDLE volume = simfw::AddFirmwareVolume(path, true, true);
  int started = 0;
  simfw::RegisterImage(skipped, simfw::kFirmwareFileImage, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ADD_FAILURE() << "the volume without the marker protocol was used";
    return EFI_SUCCESS;
  });
  simfw::RegisterImage(volume, simfw::kFirmwareFileImage, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ++started;
    return EFI_SUCCESS;
  });
  simfw::InstallRecoveryCapability(true);
  simfw::InstallKeyState(0x02, {kHotKeyV});  // Shift held: ignored with firmware recovery
  EXPECT_EQ(ReadHotKeys(), EFI_SUCCESS);
  // No slide was set in this test, so the word holds just what ReadHotKeys added. The safe bit is
  // absent although Shift is held.
  EXPECT_EQ(BootModeTest(0xFFFFFFFFu), BOOT_MODE_FIRMWARE_RECOVERY);
  EXPECT_EQ(started, 0) << "no Command-R, no recovery image";
}

// marker and image describe the firmware volume: whether it carries the marker protocol and
// whether it holds the recovery file. startStatus is what the image returns, stillRequested the
// state of the request bit after ReadHotKeys.
struct RecoveryCase {
  const char *name;
  bool marker, image;
  EFI_STATUS startStatus;
  bool stillRequested;
  int starts;
};

TEST_F(HotKeysTest, FirmwareRecoveryImageTable) {
  const RecoveryCase cases[] = {
      {"started and returned", true, true, EFI_SUCCESS, true, 1},
      {"start failed", true, true, EFI_LOAD_ERROR, false, 1},
      {"no image in the volume", true, false, EFI_SUCCESS, false, 0},
      {"no marked volume", false, true, EFI_SUCCESS, false, 0},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    const auto path = simfw::DevicePathBuilder().Pci(0, 0).End();
    EFI_HANDLE volume = simfw::AddFirmwareVolume(path, c.marker, c.image);
    int starts = 0;
    simfw::RegisterImage(volume, simfw::kFirmwareFileImage, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      ++starts;
      return c.startStatus;
    });
    simfw::InstallRecoveryCapability(true);
    simfw::InstallKeyState(0x80, {kHotKeyR});
    // Asking whether the image is there must not have the volume read it into a pool
    // buffer that nobody frees. (The loader's allocator keeps a record block from its first
    // use on: that one is made before counting.)
    PoolFree(PoolAlloc(1));
    const size_t poolBefore = simfw::LivePoolBlocks();
    EXPECT_EQ(ReadHotKeys(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(simfw::LivePoolBlocks(), poolBefore) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
    // The request survives an image that started and returned successfully. It is cleared when the
    // start failed or there was nothing to start, so the rest of the boot does not see it.
    EXPECT_EQ(BootModeTest(BOOT_MODE_RECOVERY_REQUESTED) != 0, c.stillRequested) << c.name;
    // Started once, never twice in one boot.
    BootModeUpdate(BOOT_MODE_RECOVERY_REQUESTED, 0);
    EXPECT_EQ(StartFirmwareRecovery(), EFI_SUCCESS);
    // The second call starts nothing after a success, so the count stays 1. A failed start is
    // tried again, giving 1 * 2 = 2, and rows without a usable image stay at 0.
    EXPECT_EQ(starts, c.starts == 1 && c.startStatus == EFI_SUCCESS ? 1 : c.starts * 2) << c.name;
  }
}

// The attributes are the UEFI variable bits: 6 is boot-service and runtime access, 7 adds
// non-volatile.
struct PickerCase {
  const char *name;
  int pickerAttributes;  // -1: no variable
  int bootCurrentAttributes;
  UINT32 bootCurrent;
  bool expected;
};

TEST_F(HotKeysTest, PickerEntryTable) {
  // A volatile picker reason is enough by itself. A non-volatile one is disregarded, and the
  // answer then depends on "BootCurrent", which must be volatile and 0.
  const PickerCase cases[] = {
      {"nothing", -1, -1, 0, false},
      {"volatile picker reason", 6, -1, 0, true},
      {"non-volatile picker reason, volatile boot current 0", 7, 6, 0, true},
      {"non-volatile picker reason, volatile boot current 1", 7, 6, 1, false},
      {"non-volatile picker reason, no boot current", 7, -1, 0, false},
      {"volatile boot current 0", -1, 6, 0, true},
      {"volatile boot current 1", -1, 6, 1, false},
      {"non-volatile boot current 0", -1, 7, 0, false},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    // The value in little-endian order. Filling the low byte is enough, as the rows use only 0 and
    // 1.
    const simfw::Bytes word = {static_cast<uint8_t>(c.bootCurrent), 0, 0, 0};
    if (c.pickerAttributes >= 0)
      simfw::SetVariable(u"PickerEntryReason", LOADER_PLATFORM_VARIABLE_GUID, c.pickerAttributes, {1, 0, 0, 0});
    if (c.bootCurrentAttributes >= 0)
      simfw::SetVariable(u"BootCurrent", LOADER_PLATFORM_VARIABLE_GUID, c.bootCurrentAttributes, word);
    EXPECT_EQ(CheckPickerEntry(), c.expected) << c.name;
  }
}

// A "BootCurrent" shorter than 4 bytes is its own value, not laid over the reason read before.
TEST_F(HotKeysTest, AShortBootCurrentIsNotMixedWithTheReason) {
  // Non-volatile, so the check moves on to "BootCurrent". The high byte 0x80 is there to show up
  // if the same buffer were reused.
  simfw::SetVariable(u"PickerEntryReason", LOADER_PLATFORM_VARIABLE_GUID, 7, {1, 0, 0, 0x80});
  simfw::SetVariable(u"BootCurrent", LOADER_PLATFORM_VARIABLE_GUID, 6, {0, 0});
  // Two zero bytes laid over the reason would leave 0x80000000, which is not 0, and the answer
  // would be false.
  EXPECT_TRUE(CheckPickerEntry());
}

TEST_F(HotKeysTest, PickerEntryKeepsTheFirmwareRecoveryImageAway) {
  simfw::SetVariable(u"PickerEntryReason", LOADER_PLATFORM_VARIABLE_GUID, 6, {1, 0, 0, 0});
  EFI_HANDLE volume = simfw::AddFirmwareVolume(simfw::DevicePathBuilder().Pci(0, 0).End(), true, true);
  simfw::RegisterImage(volume, simfw::kFirmwareFileImage, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ADD_FAILURE() << "started from a picker entry";
    return EFI_SUCCESS;
  });
  // Set directly, without reading keys, so that StartFirmwareRecovery is called with a request
  // pending and a marked volume holding the image.
  BootModeUpdate(BOOT_MODE_RECOVERY_REQUESTED, 0);
  EXPECT_EQ(StartFirmwareRecovery(), EFI_SUCCESS);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_RECOVERY_REQUESTED)) << "the bit stays when nothing was tried";
}

class KernelSlideTest : public SimTest {};

struct SlideCase {
  UINT32 signature;
  UINT32 value;
  UINT64 offsetSteps;
};

TEST_F(KernelSlideTest, OffsetTable) {
  // Steps are 2 MiB each. On family 6 models 42 and 58, values from 128 up gain 129 steps: 128
  // becomes 257 and 255 becomes 384, so the offset jumps from 254 MiB at 127 to 514 MiB at 128.
  // Model 41 and family 15 keep the value as it is.
  const SlideCase cases[] = {
      {0x000306A9, 5, 5},  // family 6 model 58
      {0x000306A9, 127, 127}, {0x000306A9, 128, 257},
      {0x000306A9, 255, 384}, {0x000206A0, 200, 329},  // model 42 exactly
      {0x00020690, 200, 200},                          // model 41
      {0x00000F43, 200, 200},                          // family 15
  };
  for (const auto &c : cases) {
    simfw::SetProcessorSignature(c.signature, false);
    EXPECT_EQ(SlideOffset(c.value), c.offsetSteps << 21) << std::hex << c.signature << " " << std::dec << c.value;
  }
}

TEST_F(KernelSlideTest, RandomByteFromRdrandSkipsZeroAndFailures) {
  simfw::SetProcessorSignature(0x000306A9, true);
  // An empty entry is a try that delivers nothing. The zero counts as failed as well, which makes
  // three pauses, and the fourth try yields the low byte of 0x12345678.
  simfw::Cpu().rdrand = {std::nullopt, 0u, std::nullopt, 0x12345678u};
  EXPECT_EQ(SlideRandomByte(), 0x78);
  EXPECT_EQ(simfw::Cpu().rdrandCalls, 4);
  EXPECT_EQ(simfw::Cpu().pauses, 3) << "a pause after each failed try";
}

TEST_F(KernelSlideTest, RandomByteFallsBackToTheCounter) {
  simfw::SetProcessorSignature(0x000306A9, false);
  simfw::Cpu().tsc = 0x1200 - 1000;  // the next read gives 0x1200: 0x00 ^ 0x12
  EXPECT_EQ(SlideRandomByte(), 0x12);
  EXPECT_EQ(simfw::Cpu().rdrandCalls, 0);
  // A counter whose two low bytes cancel is read again.
  simfw::Cpu().tsc = 0x4242 - 1000;
  simfw::Cpu().tscStep = 1000;
  EXPECT_EQ(SlideRandomByte(), static_cast<UINT8>((0x4242 + 1000) ^ ((0x4242 + 1000) >> 8)));
  // RDRAND that never delivers does not hang the boot.
  simfw::SetProcessorSignature(0x000306A9, true);
  // With no entries left each RDRAND try fails. After ten tries the counter is used: 0x0500 gives
  // 0x00 ^ 0x05 = 5.
  simfw::Cpu().rdrand.clear();
  simfw::Cpu().tsc = 0x0500 - 1000;
  EXPECT_EQ(SlideRandomByte(), 0x05);
  EXPECT_EQ(simfw::Cpu().rdrandCalls, 10);
}

TEST_F(KernelSlideTest, OnAndOff) {
  SetKernelSlide(true, 9);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_SLIDE));
  EXPECT_EQ(GetSlideOffset(), 9u << 21);
  // The value 9 has no effect when the slide is switched off: both the mode bit and the offset are
  // cleared.
  SetKernelSlide(false, 9);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_SLIDE));
  EXPECT_EQ(GetSlideOffset(), 0u);
  simfw::Cpu().tsc = 0x0700 - 1000;
  // A value of 0 asks for a random one. The counter reads 0x0700, so the byte is 0x00 ^ 0x07 = 7
  // and the offset 14 MiB.
  SetKernelSlide(true, 0);
  EXPECT_EQ(GetSlideOffset(), 7u << 21);
}

}  // namespace
