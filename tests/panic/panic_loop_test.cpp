// The panic log: a report is counted once, with the time it was first seen; five more
// within three minutes shut the machine down, and the count starts over.
#include "tests/panic/panic_fixture.h"

namespace {

using namespace panic_test;

class PanicLoopTest : public PanicTest {
 protected:
  void SetUp() override {
    PanicTest::SetUp();
    // The volume byte has to be set again after each simfw::Reset, because without it the check
    // neither shows a notice nor counts a report.
    EnableNotice();
  }
  // A log whose five times lie 0 to 40 seconds into the hour, and a report it has not seen:
  // a boot within three minutes of the first time is a loop.
  static void SetFullLogAndNewReport() {
    StoredLog log;
    // With slot 4 as the newest, the next report goes to slot 0, which holds the oldest time. A
    // boot at second 60 is then measured against second 0 and gives a span of 60 seconds.
    log.newestSlot = 4;
    for (unsigned slot = 0; slot < 5; ++slot) log.times[slot] = TimeAt(slot * 10);
    SetLog(log);
    SetReport({100});
  }
};

TEST_F(PanicLoopTest, TheFirstReportCreatesTheLogAndShowsTheNotice) {
  const Bytes report = SetReport({1000, 1000, 200});
  ASSERT_EQ(report.size(), 2200u);
  LeakCheck leaks;
  EXPECT_FALSE(BootAt(0));
  const std::optional<StoredLog> log = Log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->signature, 0x1234u);
  EXPECT_EQ(log->newestSlot, 0u);
  // The CRC runs over the three chunks joined in order, 2200 bytes in all, not over each chunk
  // alone.
  EXPECT_EQ(log->lastCrc, Crc(report));
  EXPECT_TRUE(SameTime(log->times[0], TimeAt(0)));
  for (int slot = 1; slot < 5; ++slot) EXPECT_TRUE(SameTime(log->times[slot], EFI_TIME{})) << slot;
  EXPECT_EQ(LogAttributes(), kLogAttributes);
  EXPECT_EQ(simfw::ConsoleText(), kNotice);
  leaks.ExpectBalanced();
}

TEST_F(PanicLoopTest, TheSameReportAgainGainsATimeButNoNotice) {
  const Bytes report = SetReport({1000, 1000, 200});
  ASSERT_FALSE(BootAt(0));
  ASSERT_FALSE(BootAt(20));
  const std::optional<StoredLog> log = Log();
  ASSERT_TRUE(log);
  // A report with a known CRC still takes the next slot with the new time. What the equal CRC
  // suppresses is the notice and its wait.
  EXPECT_EQ(log->newestSlot, 1u);
  EXPECT_EQ(log->lastCrc, Crc(report));
  EXPECT_TRUE(SameTime(log->times[1], TimeAt(20)));
  EXPECT_EQ(simfw::ConsoleText(), "");
  EXPECT_EQ(simfw::NowNanoseconds(), 0u) << "no wait";
}

TEST_F(PanicLoopTest, SixReportsWithinThreeMinutesShutTheMachineDown) {
  struct Case {
    const char *what;
    unsigned spacing;
    bool shutdown;
    unsigned span;  // oldest to newest at the sixth report
  } cases[] = {
      {"every 30 seconds", 30, true, 150},   {"every 35 seconds", 35, true, 175},
      {"179 seconds in all", 0, true, 179},  {"180 seconds in all", 0, false, 180},
      {"over four minutes", 48, false, 240},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    StartFirmware();
    EnableNotice();
    std::vector<unsigned> times;
    // A spacing of 0 puts the first five reports at 0, 10, 20, 30 and 40 seconds and the sixth at
    // the span itself. That allows the limit to be tried exactly: 179 seconds is a loop, 180 is
    // not.
    for (unsigned k = 0; k < 6; ++k) times.push_back(c.spacing ? k * c.spacing : (k == 5 ? c.span : k * 10));
    for (unsigned k = 0; k < 5; ++k) {
      // The seeds 1, 4, 7, 10 and 13 give each report its own CRC, so each boot shows the notice.
      // The two sizes stay the same, so both chunks are overwritten and none is left over from the
      // report before.
      SetReport({500, 80}, k * 3 + 1);
      ASSERT_FALSE(BootAt(times[k])) << c.what << ": report " << k + 1 << " still finds an empty slot";
      EXPECT_NE(simfw::ConsoleText().find("rebooted after panic"), std::string::npos) << c.what;
    }
    SetReport({500, 80}, 99);
    // The five earlier boots filled slots 0 to 4, so this time replaces the one in slot 0. The
    // span therefore runs from the first report to this one, for example 5 * 30 = 150 seconds.
    const bool shutdown = BootAt(times[5]);
    EXPECT_EQ(shutdown, c.shutdown) << c.what;
    const std::string console = simfw::ConsoleText();
    if (shutdown) {
      // Check fills reset from the SystemReset it catches, so it may be read only when BootAt
      // returned true.
      EXPECT_EQ(reset->type, EfiResetShutdown) << c.what;
      const std::string line =
          "Panic loop detected (5 in " + std::to_string(c.span) + " seconds).  System will shutdown.\r\n";
      EXPECT_EQ(console, kStars + "\r\n" + line +
                             "Try booting into the Recovery HD volume by holding Command + R.\r\n" + kStars + "\r\n")
          << c.what;
      EXPECT_GE(simfw::NowNanoseconds(), 30 * kSecond) << c.what << ": the message stays for 30 seconds";
      EXPECT_FALSE(Log()) << c.what << ": the count starts over";
    } else {
      EXPECT_EQ(console.find("Panic loop"), std::string::npos) << c.what;
      EXPECT_NE(console.find("rebooted after panic"), std::string::npos) << c.what;
      ASSERT_TRUE(Log()) << c.what;
      EXPECT_EQ(Log()->newestSlot, 0u) << c.what << ": the ring wrapped round";
      EXPECT_TRUE(SameTime(Log()->times[0], TimeAt(times[5]))) << c.what;
    }
  }
}

TEST_F(PanicLoopTest, TheLoopMessageComesWithTheFailureLogoOrOnTheTextConsole) {
  for (const bool verbose : {false, true}) {
    simfw::Reset();
    simfw::SimConsoleControl &control = simfw::InstallConsoleControl(kConsoleModeText);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    screen = &simfw::InstallGraphicsOutput();
    EnableNotice();
    // Both rounds start in text mode, and this flag alone decides the outcome: with it the console
    // is left as it is, without it the console goes to graphics and the logo is drawn.
    if (verbose) BootModeUpdate(BOOT_MODE_VERBOSE, 0);
    SetFullLogAndNewReport();
    ASSERT_TRUE(BootAt(60)) << verbose;
    EXPECT_NE(simfw::ConsoleText().find("Panic loop detected (5 in 60 seconds)."), std::string::npos)
        << simfw::ConsoleText();
    if (verbose) {
      EXPECT_TRUE(control.setModeCalls.empty()) << "the console stays text";
      EXPECT_TRUE(screen->blits.empty());
    } else {
      EXPECT_EQ(control.mode, kConsoleModeGraphics);
      ASSERT_FALSE(screen->blits.empty());
      const simfw::BlitCall &logo = screen->blits.back();
      EXPECT_EQ(logo.operation, static_cast<uint32_t>(EfiBltBufferToVideo));
      EXPECT_EQ(logo.width, 100u) << "the failure logo";
      EXPECT_EQ(logo.height, 100u);
      // The logo is centred: (1024 - 100) / 2 = 462 across and (768 - 100) / 2 = 334 down.
      EXPECT_EQ(logo.destinationX, (1024u - 100) / 2);
      EXPECT_EQ(logo.destinationY, (768u - 100) / 2);
    }
  }
}

TEST_F(PanicLoopTest, AfterTheShutdownTheNextReportStartsANewLog) {
  for (unsigned k = 0; k < 6; ++k) {
    SetReport({64}, k + 1);
    BootAt(k * 10);
  }
  // Check clears reset at the start of each boot, so a value here can only come from the last of
  // the six, at second 50. The results of the single boots can be ignored for that reason.
  ASSERT_TRUE(reset) << "the sixth report was a loop";
  const Bytes report = SetReport({64}, 50);
  EXPECT_FALSE(BootAt(70));
  ASSERT_TRUE(Log());
  EXPECT_EQ(Log()->lastCrc, Crc(report));
  EXPECT_EQ(Log()->newestSlot, 0u);
  // Slot 1 held second 10 before the shutdown. A zero time here shows that the old log was
  // removed, not just that its slot number started again.
  EXPECT_TRUE(SameTime(Log()->times[1], EFI_TIME{}));
}

TEST_F(PanicLoopTest, ACorruptLogIsDeletedAndTheReportNotCounted) {
  StoredLog wrongSignature;
  wrongSignature.signature = 0x4321;
  const auto *p = reinterpret_cast<const uint8_t *>(&wrongSignature);
  const Bytes full(p, p + sizeof wrongSignature);
  struct Case {
    const char *what;
    Bytes stored;
  } cases[] = {
      {"another signature", full},
      {"one byte short", Bytes(full.begin(), full.end() - 1)},
      {"one byte long",
       [&] {
         Bytes b(p, p + sizeof wrongSignature);
         // The signature is put right, low byte first, so that the extra byte is the one thing
         // wrong with this log.
         b[0] = 0x34, b[1] = 0x12, b[2] = b[3] = 0;
         b.push_back(0);
         return b;
       }()},
      {"only a signature", Bytes{0x34, 0x12, 0, 0}},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    StartFirmware();
    EnableNotice();
    SetReport({100});
    SetVar(u"DEVU,PanicInfoLog", c.stored);
    EXPECT_FALSE(BootAt(0)) << c.what;
    // The damaged log is gone and no new one was written in the same boot; the next report would
    // be the first to be counted.
    EXPECT_FALSE(Log()) << c.what;
    EXPECT_EQ(simfw::ConsoleText(), kNotice) << c.what;
  }
}

TEST_F(PanicLoopTest, StoredTimesThatAreInvalidOrLaterCountAsNoLoop) {
  // Four recent times, and one that is either invalid (the distant past) or after now.
  for (const bool later : {false, true}) {
    simfw::Reset();
    StartFirmware();
    EnableNotice();
    StoredLog log;
    // Slot 4 comes next, so the odd time is the one about to be replaced. The other slots hold
    // seconds 100 to 130, which for a boot at 200 leaves a span of 200 - 100 = 100 when slot 4 is
    // passed over.
    log.newestSlot = 3;
    for (unsigned slot = 0; slot < 4; ++slot) log.times[slot] = TimeAt(100 + slot * 10);
    log.times[4] = later ? TimeAt(3000) : EFI_TIME{2026, 13, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
    SetLog(log);
    SetReport({100});
    const bool shutdown = BootAt(200);
    // A later time is skipped, so the span is 100 seconds: a loop. An invalid one is the
    // distant past: no loop.
    EXPECT_EQ(shutdown, later) << (later ? "later" : "invalid");
    if (shutdown) EXPECT_NE(simfw::ConsoleText().find("(5 in 100 seconds)"), std::string::npos);
  }
}

TEST_F(PanicLoopTest, ASlotNumberOutOfRangeStillLandsInTheRing) {
  StoredLog log;
  // Adding one wraps this number to 0 and gives slot 0. Taking the remainder by five first would
  // give 0 and then slot 1, so the expected value also fixes the order of the two steps.
  log.newestSlot = 0xFFFFFFFFu;
  SetLog(log);
  SetReport({100});
  EXPECT_FALSE(BootAt(5));
  ASSERT_TRUE(Log());
  EXPECT_EQ(Log()->newestSlot, 0u);
  EXPECT_TRUE(SameTime(Log()->times[0], TimeAt(5)));
}

// Whatever goes wrong while counting, the report is not counted and the boot goes on.
EFI_STATUS EFIAPI FailingSetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FailingGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_DEVICE_ERROR; }

TEST_F(PanicLoopTest, AFailedWriteOfTheLogIsNoLoop) {
  SetFullLogAndNewReport();
  // The service is replaced after the log and the report are in place. With a working write the
  // same log and a boot at second 60 are a loop, so the failed write alone makes the difference.
  simfw::SystemTable()->RuntimeServices->SetVariable = FailingSetVariable;
  EXPECT_FALSE(BootAt(60));
  EXPECT_EQ(simfw::ConsoleText(), kNotice);
  EXPECT_EQ(Log()->newestSlot, 4u) << "unchanged";
}

// Firmware refuses a write naming other attributes than the stored log has; such a log
// (left by another writer) is replaced, so it neither freezes the count nor hides a loop.
TEST_F(PanicLoopTest, ALogStoredWithOtherAttributesIsReplacedAndStillCounts) {
  const uint32_t others[] = {
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      EFI_VARIABLE_BOOTSERVICE_ACCESS,
  };
  for (const uint32_t attributes : others) {
    simfw::Reset();
    StartFirmware();
    EnableNotice();
    StoredLog one;
    one.times[0] = TimeAt(0);
    SetLog(one, attributes);
    const Bytes report = SetReport({100});
    ASSERT_FALSE(BootAt(1000)) << attributes;
    ASSERT_TRUE(Log()) << attributes;
    // Slot 1 shows that the old contents were carried over into the new variable. A log that was
    // dropped and begun afresh would have 0 here.
    EXPECT_EQ(Log()->newestSlot, 1u) << attributes;
    EXPECT_EQ(Log()->lastCrc, Crc(report)) << attributes;
    EXPECT_TRUE(SameTime(Log()->times[1], TimeAt(1000))) << attributes;
    EXPECT_EQ(LogAttributes(), kLogAttributes) << attributes;

    simfw::Reset();
    StartFirmware();
    EnableNotice();
    StoredLog full;
    full.newestSlot = 4;
    for (unsigned slot = 0; slot < 5; ++slot) full.times[slot] = TimeAt(slot * 10);
    SetLog(full, attributes);
    SetReport({100});
    EXPECT_TRUE(BootAt(60)) << attributes << ": the sixth report within a minute is a loop";
  }
}

TEST_F(PanicLoopTest, WithoutTheTimeAReportIsStoredWithAZeroTimeAndMakesNoLoop) {
  SetFullLogAndNewReport();
  // BootAt still sets the simulated clock, but the check asks this service and gets no time. The
  // zero time takes slot 0, where a working clock would have found a loop of 60 seconds.
  simfw::SystemTable()->RuntimeServices->GetTime = FailingGetTime;
  EXPECT_FALSE(BootAt(60));
  ASSERT_TRUE(Log());
  EXPECT_EQ(Log()->newestSlot, 0u);
  EXPECT_TRUE(SameTime(Log()->times[0], EFI_TIME{}));
}

TEST_F(PanicLoopTest, WithoutMemoryForTheReportTheNoticeIsStillShown) {
  SetReport({100});
  LeakCheck leaks;
  simfw::FailAllocationsAfter(0);
  EXPECT_FALSE(BootAt(0));
  simfw::FailAllocationsAfter(-1);
  EXPECT_FALSE(Log());
  // rfind from position 0 tests whether the console text starts with the notice; text after it is
  // allowed here.
  EXPECT_EQ(simfw::ConsoleText().rfind(kNotice, 0), 0u);
  leaks.ExpectBalanced();
}

TEST_F(PanicLoopTest, CheckPanicLoopRefusesArgumentsNoScanGives) {
  SetReport({100});
  // The refused arguments are an empty report, a chunk number one past the highest, 15, and a size
  // one byte over what sixteen chunks of 0x10000 bytes can hold. None of them may create a log.
  EXPECT_EQ(CheckPanicLoop(0, 0), 0);
  EXPECT_EQ(CheckPanicLoop(16, 100), 0);
  EXPECT_EQ(CheckPanicLoop(0, 16 * 0x10000 + 1), 0);
  EXPECT_FALSE(Log());
  // A report held in chunk 0 alone is given as 0 with its size. The result is 0 for a report not
  // seen before and 1 when its CRC is already the last one in the log.
  EXPECT_EQ(CheckPanicLoop(0, 100), 0);
  EXPECT_TRUE(Log());
  EXPECT_EQ(CheckPanicLoop(0, 100), 1) << "the same report";
}

}  // namespace
