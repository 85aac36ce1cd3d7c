// The notice after a panic restart: when it is shown, how the report is found, how long it
// waits and what ends the wait, and the keys held meanwhile.
#include "boot/hot_keys.h"
#include "tests/panic/panic_fixture.h"
#include "tests/simfw/sim_pointer.h"

namespace {

using namespace panic_test;

// GetVariable as the simulated firmware answers it, except for one chunk.
decltype(EFI_RUNTIME_SERVICES::GetVariable) gFirmwareGetVariable = nullptr;
std::u16string gOddChunk;
// A firmware service is a plain function pointer and cannot carry state, so the chosen chunk and
// its fault are kept in globals that MakeChunkOdd sets.
enum class Oddity { kUnreadable, kGrown, kShrunk } gOddity;

EFI_STATUS EFIAPI OddGetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                 void *data) {
  // Other variables, such as the volume and the log, go through unchanged, so a test sees the
  // effect of the one odd chunk.
  if (name != gOddChunk) return gFirmwareGetVariable(name, guid, attributes, size, data);
  switch (gOddity) {
    case Oddity::kUnreadable:
      return EFI_DEVICE_ERROR;
    case Oddity::kGrown:
      // The size query is answered truthfully and the read then asks for one byte more than the
      // caller's buffer has: a chunk measured at 300 bytes wants 301.
      if (!data) return gFirmwareGetVariable(name, guid, attributes, size, data);
      *size += 1;
      return EFI_BUFFER_TOO_SMALL;
    case Oddity::kShrunk: {
      const EFI_STATUS status = gFirmwareGetVariable(name, guid, attributes, size, data);
      // Only a successful read is halved; the size query still gives the full size. A chunk of 200
      // bytes is measured as 200 and read as 100.
      if (data && !EFI_ERROR(status)) *size /= 2;
      return status;
    }
  }
  return EFI_DEVICE_ERROR;
}

class PanicNoticeTest : public PanicTest {
 protected:
  void SetUp() override {
    PanicTest::SetUp();
    // StartWith or the test itself has to set control before it is used.
    control = nullptr;
  }
  void StartWith(uint32_t mode) {
    // The reset discards what SetUp installed, so console, screen, keys and volume are all set up
    // anew. The console control must be there before ConsoleInitialize, which starts from its
    // mode.
    simfw::Reset();
    control = &simfw::InstallConsoleControl(mode);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    screen = &simfw::InstallGraphicsOutput();
    simfw::InstallKeyState(0, {});
    EnableNotice();
  }
  void MakeChunkOdd(unsigned number, Oddity oddity) {
    // Call this once after each StartWith. A second call would save OddGetVariable as the
    // firmware's own function, and it would then call itself without end.
    gFirmwareGetVariable = gRT->GetVariable;
    gOddChunk = ChunkName(number);
    gOddity = oddity;
    simfw::SystemTable()->RuntimeServices->GetVariable = OddGetVariable;
  }
  simfw::SimConsoleControl *control;
};

TEST_F(PanicNoticeTest, NothingHappensWithoutANoticeableReport) {
  // The volume counts only when it is exactly one byte and at least 0x80, and the first chunk must
  // exist and hold data. Each case breaks one of these conditions and keeps the others.
  struct Case {
    const char *what;
    std::optional<Bytes> chunk0;
    std::optional<Bytes> volume;
  } cases[] = {
      {"no report", std::nullopt, Bytes{0x80}},       {"an empty first chunk", Bytes{}, Bytes{0x80}},
      {"no volume byte", Bytes(10, 1), std::nullopt}, {"volume 0x7F", Bytes(10, 1), Bytes{0x7F}},
      {"an empty volume", Bytes(10, 1), Bytes{}},     {"a volume of two bytes", Bytes(10, 1), Bytes{0x80, 0x80}},
  };
  for (const Case &c : cases) {
    StartWith(kConsoleModeGraphics);
    // StartWith has already stored a volume, so a case without one must delete it, which a write
    // of size 0 does.
    if (c.volume)
      SetVar(u"SystemAudioVolume", *c.volume);
    else
      gRT->SetVariable(u"SystemAudioVolume", &LOADER_VENDOR_VARIABLE_GUID, 0, 0, nullptr);
    if (c.chunk0) SetVar(ChunkName(0), *c.chunk0);
    CHAR8 *line = StrDup(" rd=x");
    CHAR8 *const before = line;
    EXPECT_FALSE(BootAt(0, &line)) << c.what;
    // The pointers are compared, not the text: an equal copy in a new block would fail too.
    EXPECT_EQ(line, before) << c.what << ": the line is left alone";
    EXPECT_EQ(simfw::ConsoleText(), "") << c.what;
    EXPECT_FALSE(Log()) << c.what;
    EXPECT_EQ(simfw::NowNanoseconds(), 0u) << c.what;
    PoolFree(line);
  }
}

// Which chunks make the report, and when it is counted at all: it is counted only when
// every chunk up to the first missing one (or all sixteen) could be measured and read.
TEST_F(PanicNoticeTest, TheReportIsTheChunksUpToTheFirstMissingOne) {
  struct Case {
    const char *what;
    // The position in the list is the chunk number. In the gap case chunk 3 is stored but must
    // stay out of the CRC, which covers 100 + 200 bytes.
    std::vector<std::optional<size_t>> chunks;  // nullopt: missing
    size_t counted;                             // chunks in the CRC; 0: not counted
    std::optional<std::pair<unsigned, Oddity>> odd = std::nullopt;
    size_t shrunkBy = 0;
  } cases[] = {
      {"one chunk", {700}, 1},
      {"sixteen chunks", std::vector<std::optional<size_t>>(16, 333), 16},
      {"a gap ends the report", {100, 200, std::nullopt, 300}, 2},
      {"an empty chunk counts as present", {100, 0, 50}, 3},
      {"a chunk larger than any store", {100, 0x10001}, 0},
      {"a chunk that cannot be measured", {100, 200, 300}, 0, std::make_pair(1u, Oddity::kUnreadable)},
      {"a chunk that grew after it was measured", {100, 200, 300}, 0, std::make_pair(2u, Oddity::kGrown)},
      {"a chunk that shrank: only what was read", {100, 200}, 2, std::make_pair(1u, Oddity::kShrunk), 100},
  };
  for (const Case &c : cases) {
    StartWith(kConsoleModeGraphics);
    Bytes report;
    for (unsigned n = 0; n < c.chunks.size(); ++n) {
      if (!c.chunks[n]) continue;
      const Bytes chunk = ChunkBytes(*c.chunks[n], n);
      SetVar(ChunkName(n), chunk);
      if (n < c.counted) report.insert(report.end(), chunk.begin(), chunk.end());
    }
    // Cutting the end is right because the shrunken chunk is the last one: 300 bytes less 100
    // leave all of chunk 0 and the first half of chunk 1.
    report.resize(report.size() - c.shrunkBy);
    // The fault is put in after the chunks are stored and after StartWith, whose reset would
    // otherwise come between the saved function and its use.
    if (c.odd) MakeChunkOdd(c.odd->first, c.odd->second);
    LeakCheck leaks;
    EXPECT_FALSE(BootAt(0)) << c.what;
    EXPECT_EQ(simfw::ConsoleText(), kNotice) << c.what << ": a panic happened either way";
    if (c.counted) {
      ASSERT_TRUE(Log()) << c.what;
      EXPECT_EQ(Log()->lastCrc, Crc(report)) << c.what;
    } else {
      EXPECT_FALSE(Log()) << c.what;
    }
    leaks.ExpectBalanced(c.what);
  }
}

TEST_F(PanicNoticeTest, AVerboseBootShowsTheTextForFiveSeconds) {
  StartWith(kConsoleModeGraphics);
  BootModeUpdate(BOOT_MODE_VERBOSE, 0);
  SetReport({100});
  EXPECT_FALSE(BootAt(0));
  EXPECT_EQ(simfw::ConsoleText(), kNotice);
  // The text notice has no extra second after its wait, unlike the graphics one.
  EXPECT_EQ(simfw::NowNanoseconds(), 5 * kSecond);
  EXPECT_EQ(control->setModeCalls, std::vector<uint32_t>{kConsoleModeText});
  EXPECT_TRUE(screen->blits.empty()) << "nothing is drawn";
}

// In graphics the notice waits for ten seconds, a key or a click, then clears the screen
// and lets a second pass.
TEST_F(PanicNoticeTest, WhatEndsTheWait) {
  struct Case {
    const char *what;
    bool key;
    std::vector<simfw::SimPointerInput> pointer;
    bool pointerInstalled;
    // The clock is expected to stand one second later than this: a click at 4 seconds gives 5, and
    // a wait that runs out gives 11.
    uint64_t endsAt;  // when the wait ended, before the second after it
  } cases[] = {
      {"nothing", false, {}, false, 10 * kSecond},
      {"a key held from the start", true, {}, false, 0},
      {"a pointer that is only moved", false, {{2 * kSecond}, {3 * kSecond}}, true, 10 * kSecond},
      {"a left click after a move", false, {{2 * kSecond}, {4 * kSecond, true, false}}, true, 4 * kSecond},
      {"a right click", false, {{6 * kSecond, false, true}}, true, 6 * kSecond},
      {"a pointer that cannot be read", false, {{3 * kSecond, false, false, EFI_DEVICE_ERROR}}, true, 3 * kSecond},
      {"a click after the ten seconds", false, {{12 * kSecond, true, false}}, true, 10 * kSecond},
  };
  for (const Case &c : cases) {
    StartWith(kConsoleModeText);
    SetReport({100});
    if (c.key) simfw::QueueKey(0, u'q');
    simfw::SimPointer *pointer = c.pointerInstalled ? &simfw::InstallPointer(c.pointer) : nullptr;
    EXPECT_FALSE(BootAt(0)) << c.what;
    EXPECT_EQ(simfw::NowNanoseconds(), c.endsAt + kSecond) << c.what;
    EXPECT_EQ(simfw::ConsoleText(), kNotice) << c.what;
    EXPECT_EQ(control->setModeCalls, std::vector<uint32_t>{kConsoleModeGraphics}) << c.what;
    ASSERT_FALSE(screen->blits.empty()) << c.what;
    EXPECT_EQ(screen->blits.back().operation, static_cast<uint32_t>(EfiBltVideoFill)) << c.what << ": cleared";
    EXPECT_EQ(screen->blits.back().width, screen->mode.width) << c.what;
    if (c.key) {
      EFI_INPUT_KEY key{};
      // The wait notices the key without reading it, so whoever reads the keyboard next still
      // receives it.
      EXPECT_EQ(gST->ConIn->ReadKeyStroke(gST->ConIn, &key), EFI_SUCCESS) << c.what << ": the key is left unread";
      EXPECT_EQ(key.UnicodeChar, u'q');
    }
    if (pointer) {
      // Inputs up to the end of the wait must have been consumed and later ones left. A move at 2
      // and a click at 4 seconds give 2; the click at 12 seconds gives 0.
      const size_t inputsBefore = std::count_if(c.pointer.begin(), c.pointer.end(),
                                                [&](const auto &input) { return input.atNanoseconds <= c.endsAt; });
      EXPECT_EQ(pointer->next, inputsBefore) << c.what << ": every input before the end was read";
    }
  }
}

TEST_F(PanicNoticeTest, TheGraphicsNoticeShowsThePanicPictureUntilTheScreenIsCleared) {
  StartWith(kConsoleModeText);
  SetReport({100});
  EXPECT_FALSE(BootAt(0));
  // Exactly two drawing calls are expected, the picture and then the clearing, so any further
  // drawing breaks the indices below.
  ASSERT_EQ(screen->blits.size(), 2u);
  const simfw::BlitCall &picture = screen->blits[0];
  EXPECT_EQ(picture.operation, static_cast<uint32_t>(EfiBltBufferToVideo));
  EXPECT_EQ(picture.status, EFI_SUCCESS);
  EXPECT_EQ(picture.width, 460u);
  EXPECT_EQ(picture.height, 285u);
  EXPECT_EQ(picture.destinationX, (1024u - 460) / 2);
  // The odd difference is rounded down: (768 - 285) / 2 = 241.
  EXPECT_EQ(picture.destinationY, (768u - 285) / 2);
  const simfw::BlitCall &clear = screen->blits[1];
  EXPECT_EQ(clear.operation, static_cast<uint32_t>(EfiBltVideoFill));
  EXPECT_EQ(clear.width * clear.height, 1024u * 768);
}

TEST_F(PanicNoticeTest, WithoutADrawingInterfaceTheTextStaysReadable) {
  // StartWith is not used because it installs a screen. The screen member still refers to the one
  // from SetUp and must not be used in this test.
  simfw::Reset();
  control = &simfw::InstallConsoleControl(kConsoleModeText);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  simfw::InstallKeyState(0, {});
  EnableNotice();
  SetReport({100});
  EXPECT_FALSE(BootAt(0));
  EXPECT_EQ(control->mode, kConsoleModeText);
  EXPECT_EQ(simfw::ConsoleText(), kNotice);
  EXPECT_EQ(simfw::NowNanoseconds(), 11 * kSecond) << "it still waits";
}

// A key held while the notice was up changes the boot: the command line gets its flag.
TEST_F(PanicNoticeTest, KeysHeldDuringTheNoticeReachTheCommandLine) {
  simfw::Reset();
  control = &simfw::InstallConsoleControl(kConsoleModeText);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  screen = &simfw::InstallGraphicsOutput();
  simfw::InstallKeyState(0x08, {kHotKeyV});
  EnableNotice();
  SetReport({100});
  CHAR8 *line = StrDup(" rd=x");
  // The count starts after the old line was allocated. The new line adds one block, so the balance
  // holds only if the old one was given back.
  LeakCheck leaks;
  EXPECT_FALSE(BootAt(0, &line));
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, " rd=x -v");
  EXPECT_TRUE(BootModeTest(BOOT_MODE_VERBOSE));
  leaks.ExpectBalanced("the old line is freed");
  PoolFree(line);

  CHAR8 *none = nullptr;
  // Another seed gives another CRC, so the notice is shown again and the null line is tested on
  // the same path as before.
  SetReport({100}, 7);
  EXPECT_FALSE(BootAt(0, &none));
  EXPECT_EQ(none, nullptr) << "no line is made up";
}

TEST_F(PanicNoticeTest, WithoutMemoryForTheNewLineTheOldOneStays) {
  StartWith(kConsoleModeGraphics);
  BootModeUpdate(BOOT_MODE_VERBOSE, 0);
  // No count is made, so the new line is the only allocation.
  SetReport({100, 3});
  // An unreadable chunk keeps the report from being counted, so no buffer is requested for it and
  // the refused allocation is the one for the line.
  MakeChunkOdd(1, Oddity::kUnreadable);
  CHAR8 *line = StrDup(" -v rd=x");
  CHAR8 *const before = line;
  LeakCheck leaks;
  simfw::FailAllocationsAfter(0);
  EXPECT_FALSE(BootAt(0, &line));
  simfw::FailAllocationsAfter(-1);
  EXPECT_EQ(line, before);
  EXPECT_STREQ(line, " -v rd=x");
  // The line is older than the count, so it must be freed after this check; freeing it earlier
  // would upset the balance.
  leaks.ExpectBalanced();
  PoolFree(line);
}

}  // namespace
