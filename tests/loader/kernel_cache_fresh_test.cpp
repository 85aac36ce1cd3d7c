// Which kernel cache is used: the candidates in order, and the rule that a cache is fresh
// only when its modification time is exactly one second after the newer of the kernel and
// the extensions folder.
#include "tests/loader/kernel_cache_fixture.h"

namespace {

using namespace kernel_cache_test;

// The tests put a kernel, an extensions folder and cache files with chosen dates on a simulated
// volume, then ask CheckKernelCacheFresh about one path or LoadKernelCache for the whole choice.
// The check answers twice, by status and by the usable flag, and the two can differ: a missing
// cache that nobody configured gives EFI_SUCCESS with usable false.
class KernelCacheFreshTest : public KernelCacheFixture {};

TEST_F(KernelCacheFreshTest, OneSecondAfterTheNewerSourceAndNothingElse) {
  struct Case {
    const char *what;
    // No value leaves the kernel off the volume, and likewise for the folder below. The one that
    // is present then sets the reference time alone; with both absent even a cache from 1999
    // passes.
    std::optional<EFI_TIME> kernel;
    std::optional<EFI_TIME> extensions;
    EFI_TIME cache;
    bool usable;
  };
  const EFI_TIME noon = Time(2023, 6, 14, 12, 0, 0);
  // 12:00:01 is the reading that passes against a kernel of noon, so the time zone alone has to
  // make this row fail. The daylight row works the same way.
  EFI_TIME otherZone = Time(2023, 6, 14, 12, 0, 1);
  otherZone.TimeZone = 60;
  EFI_TIME daylight = Time(2023, 6, 14, 12, 0, 1);
  daylight.Daylight = 1;  // adjust for daylight saving
  // Firmware leaves the padding bytes as it found them in the caller's buffer.
  EFI_TIME padded = Time(2023, 6, 14, 12, 0, 1);
  // This row must stay usable, so the times have to be compared field by field. Comparing two
  // EFI_TIME values as raw memory would refuse the cache.
  padded.Pad1 = 0xAA;
  padded.Pad2 = 0x55;
  // The expected time is the newer source plus one second, carried through the calendar.
  // 2024-02-28 23:59:59 becomes 29 February, so a cache dated 1 March is refused; in 2100,
  // divisible by 100 but not by 400, 1 March is right. Nanoseconds are carried over unchanged and
  // must match: a source with 500 needs a cache with 500.
  const Case cases[] = {
      {"one second after the kernel", noon, std::nullopt, Time(2023, 6, 14, 12, 0, 1), true},
      {"two seconds after the kernel", noon, std::nullopt, Time(2023, 6, 14, 12, 0, 2), false},
      {"the kernel's own time", noon, std::nullopt, noon, false},
      {"a second before the kernel", noon, std::nullopt, Time(2023, 6, 14, 11, 59, 59), false},
      {"nanoseconds differ", Time(2023, 6, 14, 12, 0, 0, 500), std::nullopt, Time(2023, 6, 14, 12, 0, 1), false},
      {"nanoseconds carried over", Time(2023, 6, 14, 12, 0, 0, 500), std::nullopt, Time(2023, 6, 14, 12, 0, 1, 500),
       true},
      {"time zone differs", noon, std::nullopt, otherZone, false},
      {"daylight flag differs", noon, std::nullopt, daylight, false},
      {"padding bytes differ", noon, std::nullopt, padded, true},
      {"minute carry", Time(2023, 6, 14, 12, 59, 59), std::nullopt, Time(2023, 6, 14, 13, 0, 0), true},
      {"leap-day carry", Time(2024, 2, 29, 23, 59, 59), std::nullopt, Time(2024, 3, 1, 0, 0, 0), true},
      {"no leap day in 2023", Time(2023, 2, 28, 23, 59, 59), std::nullopt, Time(2023, 3, 1, 0, 0, 0), true},
      {"2024 has a 29 February", Time(2024, 2, 28, 23, 59, 59), std::nullopt, Time(2024, 3, 1, 0, 0, 0), false},
      {"no leap day in 2100", Time(2100, 2, 28, 23, 59, 59), std::nullopt, Time(2100, 3, 1, 0, 0, 0), true},
      {"year carry", Time(2023, 12, 31, 23, 59, 59), std::nullopt, Time(2024, 1, 1, 0, 0, 0), true},
      // FAT keeps seconds in steps of two; an entry can still say 60, which carries.
      {"second 60 carries", Time(2016, 12, 31, 23, 59, 60), std::nullopt, Time(2017, 1, 1, 0, 0, 0), true},
      {"kernel newer than the folder", noon, Time(2023, 6, 14, 11, 0, 0), Time(2023, 6, 14, 12, 0, 1), true},
      {"kernel newer: the folder's second is stale", noon, Time(2023, 6, 14, 11, 0, 0), Time(2023, 6, 14, 11, 0, 1),
       false},
      {"folder newer than the kernel", noon, Time(2023, 6, 15, 8, 30, 0), Time(2023, 6, 15, 8, 30, 1), true},
      {"folder newer: the kernel's second is stale", noon, Time(2023, 6, 15, 8, 30, 0), Time(2023, 6, 14, 12, 0, 1),
       false},
      {"folder newer by its month", noon, Time(2023, 7, 1, 0, 0, 0), Time(2023, 7, 1, 0, 0, 1), true},
      // A tie in whole seconds keeps the kernel as the reference, nanoseconds and all.
      {"tie: the kernel's nanoseconds", Time(2023, 6, 14, 12, 0, 0, 5), Time(2023, 6, 14, 12, 0, 0, 7),
       Time(2023, 6, 14, 12, 0, 1, 5), true},
      {"tie: the folder's nanoseconds", Time(2023, 6, 14, 12, 0, 0, 5), Time(2023, 6, 14, 12, 0, 0, 7),
       Time(2023, 6, 14, 12, 0, 1, 7), false},
      {"only the folder", std::nullopt, noon, Time(2023, 6, 14, 12, 0, 1), true},
      {"only the folder, stale", std::nullopt, noon, Time(2023, 6, 14, 12, 0, 3), false},
      {"neither kernel nor folder", std::nullopt, std::nullopt, Time(1999, 1, 1, 0, 0, 0), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs an empty volume, so the fixture is rebuilt by hand. GoogleTest also calls
    // SetUp before the body and TearDown after it, so the fixture has to bear two of either in a
    // row.
    SetUp();
    if (c.kernel) volume->AddFile(kKernelPath, {1, 2, 3}, *c.kernel);
    if (c.extensions) volume->AddFolder(kExtensions).modified = *c.extensions;
    volume->AddFile(kPrelinked, {4, 5, 6}, c.cache);
    // Starting from the opposite of the expected answer makes the row fail if the check returns
    // without writing the flag.
    bool usable = !c.usable;
    EXPECT_EQ(CheckKernelCacheFresh(kPrelinked, &usable), c.usable ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(usable, c.usable);
    TearDown();
  }
}

TEST_F(KernelCacheFreshTest, NamedCacheSkipsTheCheck) {
  volume->AddFile(kKernelPath, {1}, Time(2023, 6, 14, 12, 0, 0));
  // This cache is more than three years older than the kernel and would fail the one-second rule;
  // only the named setting below lets it through.
  volume->AddFile("Caches\\mine", {2}, Time(2020, 1, 1, 0, 0, 0));
  ApplySettings({.cache = "Caches\\mine", .named = true});
  bool usable = false;
  EXPECT_EQ(CheckKernelCacheFresh("Caches\\mine", &usable), EFI_SUCCESS);
  EXPECT_TRUE(usable);
}

// In each row the flag must come back false, and the status tells the cases apart. EFI_SUCCESS for
// a missing cache without a configured one means "not here, but no error", which fits the step
// from the prelinked kernel to the startup cache in CandidatesInOrder.
TEST_F(KernelCacheFreshTest, WhatCannotBeUsed) {
  struct Case {
    const char *what;
    const char *configured;
    bool cacheIsFolder;
    bool cachePresent;
    bool kernelIsFolder;
    bool extensionsIsFile;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"missing, none configured", nullptr, false, false, false, false, EFI_SUCCESS},
      {"missing, one configured", kPrelinked, false, false, false, false, EFI_NOT_FOUND},
      {"a folder", nullptr, true, true, false, false, EFI_NOT_FOUND},
      {"the kernel is a folder", nullptr, false, true, true, false, EFI_NOT_FOUND},
      {"the extensions folder is a file", nullptr, false, true, false, true, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ApplySettings({.cache = c.configured});
    // The folder flag wins over cachePresent, since one path can hold only one entry; the "a
    // folder" row sets both.
    if (c.cacheIsFolder)
      volume->AddFolder(kPrelinked);
    else if (c.cachePresent)
      volume->AddFile(kPrelinked, {1}, Time(2023, 1, 1, 0, 0, 1));
    if (c.kernelIsFolder) volume->AddFolder(kKernelPath);
    // The cache is dated exactly one second after this file, so the times alone would pass. The
    // refusal has to come from the entry being a file where a folder belongs.
    if (c.extensionsIsFile) volume->AddFile(kExtensions, {1}, Time(2023, 1, 1, 0, 0, 0));
    bool usable = true;
    EXPECT_EQ(CheckKernelCacheFresh(kPrelinked, &usable), c.status);
    EXPECT_FALSE(usable);
    TearDown();
  }
}

// The candidates are the configured path, then the prelinked kernel, then the startup cache.
TEST_F(KernelCacheFreshTest, CandidatesInOrder) {
  const Bytes kernel = SampleKernelBytes();
  const EFI_TIME kernelTime = Time(2023, 6, 14, 12, 0, 0);
  const EFI_TIME fresh = Time(2023, 6, 14, 12, 0, 1);
  // One second too late is enough to be stale; a cache need not be older than the kernel.
  const EFI_TIME stale = Time(2023, 6, 14, 12, 0, 2);
  struct Case {
    const char *what;
    const char *configured;
    bool named;
    // No value means the file is absent, which is not the same as stale: an absent prelinked
    // kernel lets the startup cache have its turn, a stale one ends the load even when the startup
    // cache is fresh.
    std::optional<EFI_TIME> configuredFile, prelinked, startup;
    EFI_STATUS status;
    const char *used;  // the file whose bytes were placed
  };
  const Case cases[] = {
      {"prelinked kernel first", nullptr, false, std::nullopt, fresh, fresh, EFI_SUCCESS, kPrelinked},
      {"startup cache when there is no prelinked kernel", nullptr, false, std::nullopt, std::nullopt, fresh,
       EFI_SUCCESS, kStartupCache},
      {"a stale prelinked kernel ends the load", nullptr, false, std::nullopt, stale, fresh, EFI_NOT_FOUND, nullptr},
      {"no cache at all", nullptr, false, std::nullopt, std::nullopt, std::nullopt, EFI_NOT_FOUND, nullptr},
      {"the configured cache first", "Caches\\mine", false, fresh, fresh, fresh, EFI_SUCCESS, "Caches\\mine"},
      {"a missing configured cache ends the load", "Caches\\mine", false, std::nullopt, fresh, fresh, EFI_NOT_FOUND,
       nullptr},
      {"a stale configured cache ends the load", "Caches\\mine", false, stale, fresh, fresh, EFI_NOT_FOUND, nullptr},
      {"a named cache may be stale", "Caches\\mine", true, stale, std::nullopt, std::nullopt, EFI_SUCCESS,
       "Caches\\mine"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ApplySettings({.cache = c.configured, .named = c.named});
    // This file only supplies the reference time. Its single byte could not be loaded as a kernel,
    // so a successful row must have taken its image from a cache.
    volume->AddFile(kKernelPath, {1}, kernelTime);
    // Each file holds the kernel with a different byte at the end of its code, to tell them apart.
    auto add = [&](const char *path, const std::optional<EFI_TIME> &time, uint8_t mark) {
      if (!time) return;
      Bytes bytes = kernel;
      // The mark goes to file offset 0x1000 + 0x100 - 1 = 0x10FF, the last code byte. It changes
      // no header or table, so each copy still loads.
      bytes[machotest::kCodeOffset + machotest::kCodeSize - 1] = mark;
      volume->AddFile(path, bytes, *time);
    };
    add("Caches\\mine", c.configuredFile, 0xA1);
    add(kPrelinked, c.prelinked, 0xA2);
    add(kStartupCache, c.startup, 0xA3);
    KernelImageInfo info = {};
    EXPECT_EQ(LoadKernelCache(&info, BootPath()), c.status);
    if (c.used) {
      const uint8_t mark = std::string(c.used) == "Caches\\mine" ? 0xA1
                           : std::string(c.used) == kPrelinked   ? 0xA2
                                                                 : 0xA3;
      // __TEXT starts at file offset 0, so the marked byte lies as far from textPhysical as it did
      // from the start of the file.
      EXPECT_EQ(machotest::Physical(info.textPhysical)[machotest::kCodeOffset + machotest::kCodeSize - 1], mark);
    } else {
      // A refused load must leave nothing behind: no entry point in info and no published
      // checksum.
      EXPECT_EQ(info.entryPhysical, 0u);
      EXPECT_FALSE(PublishedChecksum());
    }
    TearDown();
  }
}

TEST_F(KernelCacheFreshTest, ACandidatePathLongerThanItsBufferIsRefused) {
  // The path is 7 + 1100 = 1107 characters long. It has to be refused as a whole, not cut short
  // and looked up under another name.
  const std::string longPath = "Caches\\" + std::string(1100, 'c');
  ApplySettings({.cache = longPath.c_str()});
  // With neither kernel nor extensions folder on the volume this cache would count as fresh, so
  // EFI_NOT_FOUND shows that the load ended at the configured path.
  volume->AddFile(kPrelinked, SampleKernelBytes(), Time(2023, 1, 1, 0, 0, 0));
  KernelImageInfo info = {};
  EXPECT_EQ(LoadKernelCache(&info, BootPath()), EFI_NOT_FOUND) << "the defaults are not tried either";
  EXPECT_EQ(info.entryPhysical, 0u);
}

TEST_F(KernelCacheFreshTest, ACustomKernelUsesNoCache) {
  volume->AddFile(kPrelinked, SampleKernelBytes(), Time(2023, 1, 1, 0, 0, 0));
  BootModeUpdate(BOOT_MODE_CUSTOM_KERNEL, 0);
  KernelImageInfo info = {};
  EXPECT_EQ(LoadKernelCache(&info, BootPath()), EFI_NOT_FOUND);
  // The prelinked kernel here would be usable too. An empty read list shows that the refusal comes
  // before any file is read, not after a look at the cache.
  EXPECT_TRUE(volume->reads.empty());
}

}  // namespace
