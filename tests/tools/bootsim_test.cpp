// What bootsim shows comes from the loader's own decisions: the observer's reports for a
// boot on the simulated firmware, then the tool as a user runs it on a folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "state/boot_observer.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/loader/macho_fixture.h"
#include "tests/support/sim_test.h"

namespace {

using machotest::Bytes;
using machotest::Contains;

// Records what the loader reports, as text that a test can compare in one step. The members are
// static because BootObserver holds plain function pointers; the lists therefore outlive a boot
// and the fixture has to clear them.
struct Seen {
  static inline std::vector<std::string> cache;  // "path verdict [cache time > expected]"
  static inline std::vector<std::string> words;  // "word source outcome"
  static inline std::vector<EFI_STATUS> loads;
  static inline std::vector<UINT32> folders;

  static std::string Time(const EFI_TIME *t) {
    if (!t) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", t->Hour, t->Minute, t->Second);
    return text;
  }
  // Builds "path verdict" and adds times only where the loader passes them: a missing cache has
  // none, while a compared one reads "3 12:00:01 ref 12:00:00 want 12:00:01".
  static void Cache(const CHAR8 *path, KernelCacheVerdict verdict, EFI_STATUS, const EFI_TIME *cacheTime,
                    const EFI_TIME *reference, const EFI_TIME *expected) {
    std::string s = std::string(reinterpret_cast<const char *>(path)) + " " + std::to_string(verdict);
    if (cacheTime) s += " " + Time(cacheTime);
    if (reference) s += " ref " + Time(reference) + " want " + Time(expected);
    cache.push_back(s);
  }
  static void Loaded(EFI_STATUS status) { loads.push_back(status); }
  static void Folder(EFI_HANDLE, BootFolderKind kind, EFI_FILE_PROTOCOL *) { folders.push_back(kind); }
  static void Word(CommandLineSource source, const CHAR8 *word, UINTN length, CommandLineWordOutcome outcome) {
    // The word is taken by its length, since it is a piece of a longer line and need not end in a
    // NUL.
    words.push_back(std::string(reinterpret_cast<const char *>(word), length) + " " + std::to_string(source) + " " +
                    std::to_string(outcome));
  }
};
// The initializers go by position, so they must follow the order of BootObserver's members; the
// last hook is left null.
constexpr BootObserver kSeen = {Seen::Cache, Seen::Loaded, Seen::Folder, Seen::Word, nullptr};

constexpr const char *kPrelinked = "System\\Library\\Prelinkedkernels\\prelinkedkernel";
constexpr const char *kStartup = "System\\Library\\Caches\\com.dadoz.kext.caches\\Startup\\kernelcache";

class BootObserverTest : public SimTest {
 protected:
  // Builds a machine with one volume that holds the loader's own file and names that volume as the
  // device the loader was started from. A test adds its files, options and variables afterwards,
  // then calls Boot.
  void SetUp() override {
    SimTest::SetUp();
    Seen::cache.clear(), Seen::words.clear(), Seen::loads.clear(), Seen::folders.clear();
    volume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume->AddFile("\\System\\Library\\CoreServices\\dida.zur", {'M', 'Z'});
    // The loader learns its own volume and path from this protocol, so both must match the file
    // added above.
    auto *image = simfw::LoadedImage();
    image->DeviceHandle = volume->handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl();
    // Installed on top of the lists cleared above, so what they hold after Boot comes from that
    // boot alone.
    BootObserverSet(&kSeen);
  }
  // Unhooks the recorder, so a boot in a later test does not report into these lists.
  void TearDown() override { BootObserverSet(nullptr); }
  // A successful boot does not return: the simulated jump into the kernel arrives as a
  // KernelEntered exception. A plain return is therefore a failure, shown with the console's text.
  void Boot() {
    try {
      const EFI_STATUS status = simfw::RunLoader();
      ADD_FAILURE() << "the loader returned 0x" << std::hex << status << ":\n" << simfw::ConsoleText();
    } catch (const simfw::KernelEntered &) {
    }
  }
  // A fixed day and hour, so cases differ just in minute and second and the expected text can be
  // written as 12:mm:ss.
  static EFI_TIME At(UINT8 minute, UINT8 second) {
    EFI_TIME t{};
    t.Year = 2024, t.Month = 3, t.Day = 5, t.Hour = 12, t.Minute = minute, t.Second = second;
    return t;
  }
  simfw::SimVolume *volume = nullptr;
};

// Each candidate's verdict and times are the ones the freshness rule used: the newer of
// the kernel and the extensions folder, one second later.
TEST_F(BootObserverTest, KernelCacheVerdictsCarryTheTimesTheRuleCompared) {
  // loaded is the status reported for the cache, not for the boot: a stale or missing cache gives
  // EFI_NOT_FOUND, yet Boot still expects a kernel to be entered, from the plain kernel file.
  struct Case {
    const char *what;
    bool cache;
    EFI_TIME cacheTime, extensionsTime;
    std::vector<std::string> expected;
    EFI_STATUS loaded;
  };
  // The digit after the path is the verdict: 3 for a cache that is used, 1 for a stale one, 0 for
  // a missing one. The match is exact, so a cache that is one second too new is stale as well.
  const Case cases[] = {
      {"one second after the kernel",
       true,
       At(0, 1),
       At(0, 0),
       {std::string(kPrelinked) + " 3 12:00:01 ref 12:00:00 want 12:00:01"},
       EFI_SUCCESS},
      // A stale cache ends the search: the next default path is not looked at.
      {"two seconds after the kernel",
       true,
       At(0, 2),
       At(0, 0),
       {std::string(kPrelinked) + " 1 12:00:02 ref 12:00:00 want 12:00:01"},
       EFI_NOT_FOUND},
      {"the extensions folder is newer",
       true,
       At(5, 1),
       At(5, 0),
       {std::string(kPrelinked) + " 3 12:05:01 ref 12:05:00 want 12:05:01"},
       EFI_SUCCESS},
      {"no cache", false, {}, At(0, 0), {std::string(kPrelinked) + " 0", std::string(kStartup) + " 0"}, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh machine and empty lists, so the fixture is set up and torn down
    // inside the loop, in addition to the calls GoogleTest makes around the test.
    SetUp();
    simfw::SetLoadOptions(u"dida.zur slide=0");
    // The kernel stays at 12:00:00 in every case. With the extensions folder at 12:05:00 the
    // folder is the newer, so a cache of 12:05:01 is the one accepted.
    volume->AddFile("\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()), At(0, 0));
    volume->AddFolder("\\System\\Library\\Extensions").modified = c.extensionsTime;
    if (c.cache)
      volume->AddFile(std::string("\\") + kPrelinked, machotest::Write(machotest::SampleKernel()), c.cacheTime);
    Boot();
    EXPECT_EQ(Seen::cache, c.expected);
    EXPECT_EQ(Seen::loads, std::vector<EFI_STATUS>{c.loaded});
    EXPECT_EQ(Seen::folders, std::vector<UINT32>{BOOT_FOLDER_VOLUME_ROOT});
    TearDown();
  }
}

// Every word is reported with its source, and a word already on the line as repeated.
TEST_F(BootObserverTest, CommandLineWordsNameTheirSource) {
  simfw::SetLoadOptions(u"dida.zur -v slide=0");
  // slide=0 is also among the load options, so this second one must be reported as repeated;
  // debug=0x1 is new. The bytes are stored without a terminator.
  const std::string bootArgs = "slide=0 debug=0x1";
  simfw::SetVariable(u"boot-args",
                     EFI_GUID{0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}}, 7,
                     Bytes(bootArgs.begin(), bootArgs.end()));
  volume->AddFile("\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()));
  volume->AddFile("\\Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist",
                  boot_fixtures::ConfigPlist({{"Kernel Flags", "from=config"}}));
  Boot();
  // The options' -v sets verbose mode only after the line is assembled: no second -v.
  const std::vector<std::string> expected = {"-v 0 0", "slide=0 0 0", "slide=0 1 1", "debug=0x1 1 0",
                                             "from=config 2 0"};
  // An entry is the word, its source and its outcome. Sources are 0 for the load options, 1 for
  // boot-args and 2 for the configuration; outcome 0 is a word added to the line and 1 a repeated
  // one. The order shows that the sources are read in that sequence.
  EXPECT_EQ(Seen::words, expected);
}

}  // namespace

namespace {

// "-x" makes a safe boot, which reads no boot-args and appends its own "-x" flag: the line
// has it already, so the boot mode's word is reported as repeated.
TEST_F(BootObserverTest, ASafeBootsFlagIsTheBootModesWord) {
  simfw::SetLoadOptions(u"dida.zur -x slide=0");
  // Set so that the test can tell "not read" from "not there": debug=0x1 must be missing from the
  // words although the variable exists.
  const std::string bootArgs = "debug=0x1";
  simfw::SetVariable(u"boot-args",
                     EFI_GUID{0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}}, 7,
                     Bytes(bootArgs.begin(), bootArgs.end()));
  volume->AddFile("\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()));
  Boot();
  // Source 3 is the boot mode, and its outcome 1 means that -x was already on the line from the
  // load options.
  const std::vector<std::string> expected = {"-x 0 0", "slide=0 0 0", "-x 3 1"};
  EXPECT_EQ(Seen::words, expected) << "boot-args is not read in a safe boot";
}

// The tool as a user runs it, on a host folder as the boot volume.
class BootsimToolTest : public ::testing::Test {
 protected:
  static std::string Bootsim() { return std::string(DIDA_BINARY_DIR) + "/tools/bootsim"; }
  // Writes one file of the host folder that plays the volume, making its parent folders first. The
  // time is set after the write, which would otherwise replace it with the current one; the
  // freshness rule reads it.
  void Put(const std::string &path, const Bytes &bytes, time_t modified) {
    const std::string host = dir.File("volume/" + path);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    machotest::WriteFile(host, bytes);
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
  }
  machotest::ScratchDir dir;
  static constexpr time_t kNoon = 1709640000;  // 2024-03-05T12:00:00Z
};

TEST_F(BootsimToolTest, ShowsTheFolderTheCacheVerdictAndTheWordsSources) {
  // Both boot folders hold a kernel, but the cache and the configuration are in S alone, so the
  // stale verdict and the word aux=S show that S was the folder used.
  const Bytes kernel = machotest::Write(machotest::SampleKernel());
  Put("com.dadoz.boot.P/System/Library/Kernels/kernel", kernel, kNoon);
  Put("com.dadoz.boot.S/System/Library/Kernels/kernel", kernel, kNoon);
  // Two seconds after the kernel where one is expected: the cache is stale, and the boot goes on
  // with the kernel file.
  Put("com.dadoz.boot.S/System/Library/Prelinkedkernels/prelinkedkernel", kernel, kNoon + 2);
  const Bytes config = boot_fixtures::ConfigPlist({{"Kernel Flags", "aux=S"}});
  Put("com.dadoz.boot.S/Library/Preferences/SystemConfiguration/com.dadoz.Boot.plist", config, kNoon);
  machotest::WriteText(dir.File("nvram"),
                       "# the loader's namespace\n"
                       "7C436110-AB2A-4BBB-A880-FE41995C9F82 boot-args 7 text slide=0 -s\n");
  const auto run = machotest::RunTool(Bootsim() + " --volume " + dir.File("volume") + " --nvram " + dir.File("nvram") +
                                      " --out " + dir.File("out"));
  ASSERT_EQ(run.status, 0) << run.output;
  // The leading newline ties a text to the start of a line, so a match in the middle of another
  // line does not count. The first entry stops at 0x because the entry address is not fixed here.
  // The command line begins with a blank since each word is appended behind one.
  for (const char *line : {
           "ending: kernel entered at 0x",
           "\nboot mode: 0x00000112 verbose single-user aux-partition\n",  // -s also means verbose
           "\nboot folder: the volume, folder com.dadoz.boot.S (auxiliary boot folder)\n",
           "\n  System\\Library\\Prelinkedkernels\\prelinkedkernel: stale, cache 2024-03-05T12:00:02, expected "
           "2024-03-05T12:00:01 (one second after 2024-03-05T12:00:00)\n",
           "\n  not loaded: 0x8000000E EFI_NOT_FOUND\n",
           "\ncommand line: \" slide=0 -s aux=S\"\n",
           "\n  slide=0  from boot-args\n  -s  from boot-args\n  aux=S  from configuration\n",
           "\n      bootroot-active;\n",
           "\nkey store: empty\n",
       })
    EXPECT_TRUE(Contains(run.output, line)) << line << "\nin:\n" << run.output;
  // The files written are what dtdump reads, and say what the report says.
  const auto dump = machotest::RunTool(std::string(DIDA_BINARY_DIR) + "/tools/dtdump --boot-args " +
                                       dir.File("out/record.bin") + " " + dir.File("out/dt.bin"));
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_TRUE(Contains(dump.output, "commandLine = \" slide=0 -s aux=S\"")) << dump.output;
  // The first line of dtdump's output has to appear word for word in bootsim's report.
  EXPECT_TRUE(Contains(run.output, dump.output.substr(0, dump.output.find('\n')))) << "the record as dtdump shows it";
  // The kernel's memory is written in whole pages of 4096 bytes. An empty file would pass this
  // check too, which is why the next one is needed.
  EXPECT_EQ(machotest::ReadFile(dir.File("out/kernel.bin")).size() % 4096, 0u);
  EXPECT_FALSE(machotest::ReadFile(dir.File("out/kernel.bin")).empty());
}

TEST_F(BootsimToolTest, TheJsonFormAndTheExitStatusOfABootThatReturns) {
  // The volume holds the loader but no kernel, so both cache candidates are missing and the loader
  // returns to its caller.
  Put("System/Library/CoreServices/dida.zur", {'M', 'Z'}, kNoon);
  // The commands are joined with a semicolon and not with &&, because bootsim ends with a nonzero
  // status for a boot that returns and python3 still has to run. The status seen here is
  // python3's, so bootsim's own is checked by the second run.
  const auto run =
      machotest::RunTool(Bootsim() + " --volume " + dir.File("volume") + " --json > " + dir.File("out.json") +
                         "; python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                         "print(d[\"ending\"], d[\"status\"], d[\"bootFolder\"][\"kind\"], "
                         "[c[\"verdict\"] for c in d[\"kernelCache\"][\"candidates\"]])' " +
                         dir.File("out.json"));
  EXPECT_EQ(run.output, "returned 0x8000000E volume root ['missing', 'missing']\n");
  const auto status = machotest::RunTool(Bootsim() + " --volume " + dir.File("volume"));
  // 3 is the exit status for a boot in which the loader returned, against 0 when the kernel is
  // entered.
  EXPECT_EQ(status.status, 3) << status.output;
  // The report sets the loader's own console lines off with a bar.
  EXPECT_TRUE(Contains(status.output, "  | The kernel cannot be loaded (status 0x8000000e)\n")) << status.output;
}

// After a panic notice the loader assembles the line again from itself: those words are
// shown as a second assembly whose source is the line before.
TEST_F(BootsimToolTest, AReassemblyAfterThePanicNoticeIsShownAsSuch) {
  // There is a plain kernel and no cache, so the boot succeeds and the report covers both
  // assemblies of the line.
  Put("System/Library/Kernels/kernel", machotest::Write(machotest::SampleKernel()), kNoon);
  machotest::WriteText(dir.File("nvram"),
                       "7C436110-AB2A-4BBB-A880-FE41995C9F82 DEVU,PanicInfo0000 7 text panic(cpu 0): a report\n"
                       "7C436110-AB2A-4BBB-A880-FE41995C9F82 SystemAudioVolume 7 hex 80\n"
                       "7C436110-AB2A-4BBB-A880-FE41995C9F82 boot-args 7 text debug=0x1\n");
  // The panic variable brings up the notice, while -v and slide=0 from the options and debug=0x1
  // from boot-args give the first assembly words from two sources.
  const auto run = machotest::RunTool(Bootsim() + " --volume " + dir.File("volume") + " --nvram " + dir.File("nvram") +
                                      " --options 'dida.zur -v slide=0'");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "  | This system was automatically rebooted after panic\n")) << run.output;
  // The second pass takes the finished line as its source, so the three words lose their first
  // origin. Verbose mode is on by then and offers its own -v, which is already there and is left
  // out: the line ends up with one -v.
  EXPECT_TRUE(Contains(run.output,
                       "\ncommand line: \" -v slide=0 debug=0x1\"\n"
                       "  -v  from load options\n"
                       "  slide=0  from load options\n"
                       "  debug=0x1  from boot-args\n"
                       "  assembled again after the panic notice:\n"
                       "  -v  from the line before the panic notice\n"
                       "  slide=0  from the line before the panic notice\n"
                       "  debug=0x1  from the line before the panic notice\n"
                       "  -v  from boot mode, repeated, left out\n"))
      << run.output;
}

}  // namespace
