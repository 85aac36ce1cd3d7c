// Measured boot on the simulated firmware's TCG2 model: the events the loader logs (their
// PCR, type, description and the bytes hashed), what happens without a TPM and when a
// measurement fails. The expected texts are typed here, not taken from the loader.
#include <map>
#include <string>
#include <vector>

#include "firmware/file_kinds.h"
#include "loader/extensions.h"
#include "loader/kernel_cache.h"
#include "measure/measure.h"
#include "tests/loader/extensions_fixture.h"
#include "tests/simfw/sim_tcg2.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;
using simfw::SimTcg2;
using simfw::SimTcg2Event;

// EV_IPL in the TCG event log, the type expected for file, command line and boot mode events
// alike.
constexpr uint32_t kEvIpl = 0x0000000D;
// The error bit plus code 7, which is EFI_DEVICE_ERROR in its 32-bit form: the error the tests
// below inject.
constexpr char kFailureText[] = "The boot cannot be measured into the TPM (status 0x80000007)";

Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Expected {
  uint32_t pcr;
  std::string description;
  Bytes hashed;
};

// Order matters: event i is compared with entry i. The size is asserted first so that no index
// runs past either list. A failed assertion leaves only this helper, and the calling test goes on.
void ExpectEvents(const std::vector<SimTcg2Event> &events, const std::vector<Expected> &expected) {
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + expected[i].description);
    EXPECT_EQ(events[i].pcr, expected[i].pcr);
    EXPECT_EQ(events[i].type, kEvIpl);
    EXPECT_EQ(events[i].flags, 0u) << "hash the buffer as it is, and log the event";
    EXPECT_EQ(SimTcg2::Description(events[i]), expected[i].description);
    EXPECT_EQ(events[i].hashed, expected[i].hashed);
  }
}

class MeasureTest : public SimTest {};

TEST_F(MeasureTest, FilesGoToPcr9AndTheCommandLineWithTheBootModeToPcr8) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  const Bytes file = {0x00, 0xFF, 0x10, 0x00};  // NULs inside are hashed too
  MeasureFile("System\\Library\\Kernels\\kernel", file.data(), file.size());
  // A null pointer with size 0 is valid input and still yields an event, with nothing hashed. An
  // empty file therefore leaves a trace in the log.
  MeasureFile("empty", nullptr, 0);
  // One call makes two events, the text first and then the mode. The text is hashed without a
  // closing NUL, and the mode as four bytes, lowest first: 0x00004022 becomes 22 40 00 00.
  MeasureKernelCommandLine("keepsyms=1 -v", 0x00004022);
  ExpectEvents(tpm.events, {
                               {9, "System\\Library\\Kernels\\kernel", file},
                               {9, "empty", {}},
                               {8, "kernel command line", Of("keepsyms=1 -v")},
                               {8, "boot mode", {0x22, 0x40, 0x00, 0x00}},
                           });
  EXPECT_EQ(simfw::ConsoleText(), "");
  // Five measurements were made above, so the answer to the first question must be kept and used
  // again.
  EXPECT_EQ(tpm.capabilityCalls, 1u) << "the TPM is asked once per boot";
}

// No protocol, a protocol without a TPM behind it, or one that cannot say: the boot is
// not measured and nothing is printed.
TEST_F(MeasureTest, WithoutATpmNothingIsMeasuredOrSaid) {
  struct Case {
    const char *what;
    bool install;
    bool present;
    EFI_STATUS capabilityError;
  };
  const Case cases[] = {
      {"no TCG2 protocol", false, true, EFI_SUCCESS},
      {"no TPM present", true, false, EFI_SUCCESS},
      {"GetCapability fails", true, true, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    simfw::Reset();
    // Stays null for the row without a protocol, where there is no model whose counters could be
    // checked.
    SimTcg2 *tpm = nullptr;
    if (c.install) {
      tpm = &simfw::InstallTcg2();
      tpm->tpmPresent = c.present;
      tpm->capabilityError = c.capabilityError;
    }
    const UINT8 byte = 1;
    MeasureFile("file", &byte, 1);
    MeasureKernelCommandLine("line", 0);
    EXPECT_FALSE(MeasureAvailable());
    EXPECT_EQ(simfw::ConsoleText(), "");
    if (tpm) {
      EXPECT_TRUE(tpm->events.empty());
      EXPECT_EQ(tpm->extendCalls, 0u);
      // Zero or one question is accepted, but not one for each measurement: a negative answer has
      // to be remembered as well.
      EXPECT_LE(tpm->capabilityCalls, 1u);
    }
  }
}

TEST_F(MeasureTest, AFailingMeasurementIsToldOnceAndTheOthersStillGoIn) {
  struct Case {
    // Number of calls that succeed before the failures begin. With 3, the events for "a", "b" and
    // the command line are recorded, while the boot mode and "c" fail.
    size_t failFrom;
    size_t recorded;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE("failing from call " + std::to_string(c.failFrom));
    simfw::Reset();
    SimTcg2 &tpm = simfw::InstallTcg2();
    tpm.extendError = EFI_DEVICE_ERROR;
    tpm.failFrom = c.failFrom;
    const UINT8 byte = 1;
    MeasureFile("a", &byte, 1);
    MeasureFile("b", &byte, 1);
    MeasureKernelCommandLine("line", 0);
    MeasureFile("c", &byte, 1);
    // Three files make one call each and the command line makes two, its text and the boot mode.
    EXPECT_EQ(tpm.extendCalls, 5u) << "a failure does not stop the measurements after it";
    EXPECT_EQ(tpm.events.size(), c.recorded);
    // Holds for the first case too, where five calls fail: the message is given at the first
    // failure and not repeated.
    EXPECT_EQ(Occurrences(simfw::ConsoleText(), kFailureText), 1u) << simfw::ConsoleText();
  }
}

TEST_F(MeasureTest, NoRoomForTheEventIsAFailureToo) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  // Has the TPM found before memory runs out, so the failure below comes from the measurement and
  // not from the search for a TPM.
  ASSERT_TRUE(MeasureAvailable());
  // With 0 the very next allocation fails; -1 lifts the limit again before the results are
  // checked. The status in the expected text is code 9, EFI_OUT_OF_RESOURCES, so the message
  // carries the actual error.
  simfw::FailAllocationsAfter(0);
  const UINT8 byte = 1;
  MeasureFile("a", &byte, 1);
  simfw::FailAllocationsAfter(-1);
  EXPECT_TRUE(tpm.events.empty());
  EXPECT_NE(simfw::ConsoleText().find("The boot cannot be measured into the TPM (status 0x80000009)"),
            std::string::npos)
      << simfw::ConsoleText();
}

// A file read in pieces is measured whole, and the load then reads the measured bytes.
class MeasureOpenFileTest : public kernel_cache_test::KernelCacheFixture {
 protected:
  // Reads from the current position until a successful read returns no bytes, which marks the end.
  // Pieces of 7 do not divide the 3000 bytes evenly: 428 full pieces are followed by one of 4, so
  // a short last read is covered.
  Bytes ReadRest(FileHandle *file) {
    Bytes out;
    UINT8 piece[7];
    for (;;) {
      UINTN got = 0;
      EXPECT_EQ(FileRead(file, piece, sizeof piece, &got, false), EFI_SUCCESS);
      if (!got) break;
      out.insert(out.end(), piece, piece + got);
    }
    return out;
  }
  // Starts 3, 10, 17 and repeats only after 256 bytes, so a piece that is skipped, read twice or
  // taken from the wrong offset shows up in the comparison.
  Bytes content = [] {
    Bytes b(3000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }();
};

TEST_F(MeasureOpenFileTest, TheBytesMeasuredAreTheBytesTheLoadReads) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  volume->AddFile("folder\\file", content);
  FileHandle file = {};
  ASSERT_EQ(FileOpen("folder\\file", nullptr, &file, kFileOpenAny), EFI_SUCCESS);
  MeasureOpenFile(&file, "folder\\file");
  EXPECT_TRUE(FileIsMemory(&file)) << "the volume file was read once and closed";
  // Goes down through the folder to the stored file and replaces its data with ten other bytes. If
  // the load went back to the volume, it would use bytes that were never measured, and the next
  // comparison would fail.
  volume->root.children.begin()->second->children.begin()->second->data.assign(10, 0xEE);  // changed behind it
  EXPECT_EQ(ReadRest(&file), content);
  FileClose(&file);
  ExpectEvents(tpm.events, {{9, "folder\\file", content}});
}

// With nothing to measure into, reading the file ahead would only cost time and memory, so the
// handle must still refer to the volume.
TEST_F(MeasureOpenFileTest, WithoutATpmTheFileIsLeftAsItIs) {
  volume->AddFile("file", content);
  FileHandle file = {};
  ASSERT_EQ(FileOpen("file", nullptr, &file, kFileOpenAny), EFI_SUCCESS);
  MeasureOpenFile(&file, "file");
  EXPECT_TRUE(FileIsVolume(&file));
  EXPECT_TRUE(volume->reads.empty()) << "nothing read ahead";
  EXPECT_EQ(ReadRest(&file), content);
  FileClose(&file);
}

TEST_F(MeasureOpenFileTest, AFileThatCannotBeReadWholeIsToldAndLeftAtItsStart) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  simfw::SimFile &stored = volume->AddFile("file", content);
  FileHandle file = {};
  ASSERT_EQ(FileOpen("file", nullptr, &file, kFileOpenAny), EFI_SUCCESS);
  // Set after the open, so that the open succeeds and only the read for the measurement fails. It
  // is cleared again afterwards so that the load's own reads can work.
  stored.readError = EFI_DEVICE_ERROR;
  MeasureOpenFile(&file, "file");
  stored.readError = EFI_SUCCESS;
  EXPECT_TRUE(tpm.events.empty());
  EXPECT_EQ(Occurrences(simfw::ConsoleText(), kFailureText), 1u) << simfw::ConsoleText();
  EXPECT_TRUE(FileIsVolume(&file));
  EXPECT_EQ(ReadRest(&file), content) << "the load reads the file itself, from its start";
  FileClose(&file);
}

// The kernel cache is measured as the container on disk, before it is unpacked.
TEST_F(MeasureOpenFileTest, TheKernelCacheIsMeasuredPackedAsOnDisk) {
  using namespace kernel_cache_test;
  SimTcg2 &tpm = simfw::InstallTcg2();
  const Bytes kernel = SampleKernelBytes();
  const Bytes container = Container(kernel);
  volume->AddFile(kPrelinked, container, {2023, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0});
  KernelImageInfo info = {};
  ASSERT_EQ(LoadKernelCache(&info, BootPath()), EFI_SUCCESS);
  // The placed image begins with the unpacked kernel's bytes, while the event below holds the
  // packed container. Together they show that measuring did not replace or disturb the unpacking.
  EXPECT_EQ(0, std::memcmp(machotest::Physical(info.textPhysical), kernel.data(), 64)) << "still placed";
  ExpectEvents(tpm.events, {{9, kPrelinked, container}});
}

// Every Info.plist the scan reads, and each executable placed, whole as on disk (the
// universal file, not only the image taken from it).
class MeasureExtensionsTest : public extensions_test::ExtensionsFixture {};

TEST_F(MeasureExtensionsTest, InfoPlistsAndPlacedExecutables) {
  using namespace extensions_test;
  SimTcg2 &tpm = simfw::InstallTcg2();
  const std::string fooInfo = InfoPlist("com.example.foo", "Root", "Foo");
  const Bytes foo = UniversalExecutable(SampleKernelBytes());
  // The flag selects the bundle layout: true puts Info.plist under Contents, false directly in the
  // bundle folder. The expected paths below cover both.
  AddBundle(kExtensions, "Foo.kext", true, fooInfo, "Foo", foo);
  // The null in place of "Root" is what keeps this extension from being placed. Its executable is
  // never measured, which is why three events are expected for four files.
  const std::string idleInfo = InfoPlist("com.example.idle", nullptr, "Idle");  // read, not placed
  AddBundle(kExtensions, "Idle.kext", false, idleInfo, "Idle", SampleKernelBytes());
  ASSERT_EQ(LoadKernelExtensions(), EFI_SUCCESS);
  ASSERT_EQ(Blocks().size(), 1u);

  // The scan's order is the folder's; what matters is that each file is there once, as read.
  std::map<std::string, const SimTcg2Event *> byDescription;
  // Two events with the same description would fall onto one key, so comparing the sizes
  // afterwards reveals a file measured twice. The pointers refer into tpm.events and stay valid
  // because nothing more is measured.
  for (const SimTcg2Event &e : tpm.events) byDescription[SimTcg2::Description(e)] = &e;
  EXPECT_EQ(byDescription.size(), tpm.events.size()) << "each file measured once";
  const std::string base = std::string(kExtensions) + "\\";
  const Expected expected[] = {
      {9, base + "Foo.kext\\Contents\\Info.plist", Of(fooInfo)},
      {9, base + "Foo.kext\\Contents\\Binary\\Foo", foo},
      {9, base + "Idle.kext\\Info.plist", Of(idleInfo)},
  };
  ASSERT_EQ(tpm.events.size(), std::size(expected));
  for (const Expected &x : expected) {
    SCOPED_TRACE(x.description);
    // Checked before the lookup below, since operator[] would insert a null pointer for a missing
    // description and it would then be dereferenced.
    ASSERT_EQ(byDescription.count(x.description), 1u);
    const SimTcg2Event &e = *byDescription[x.description];
    EXPECT_EQ(e.pcr, x.pcr);
    EXPECT_EQ(e.type, kEvIpl);
    EXPECT_EQ(e.hashed, x.hashed);
  }
}

}  // namespace
