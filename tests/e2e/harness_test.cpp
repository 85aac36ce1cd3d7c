// The QEMU harness's own pieces that a scenario cannot check from inside a boot: the keys
// of a type line, raw partitions with a block in their last sector, and the lines that
// hold on one firmware only.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_python.h"

namespace {

using namespace e2e_test;

// The scenario text as t.scenario, parsed for firmware into a run with a disk and a
// variable store; report (Python, one statement a line) then sees s and run. A refused
// scenario prints "error" and the reason without the file and line.
ToolRun RunOfScenario(const std::string &scenario, const std::string &firmware, const std::string &report) {
  ScratchDir dir;
  WriteFile(dir.File("t.scenario"), Bytes(scenario.begin(), scenario.end()));
  std::string indented;
  // The report runs inside the try block of the program below, so each of its lines is indented by
  // four spaces; the + 1 keeps the line's newline.
  for (size_t start = 0; start < report.size();) {
    const size_t end = report.find('\n', start);
    indented += "    " + report.substr(start, end - start + 1);
    start = end == std::string::npos ? report.size() : end + 1;
  }
  // The program uses sys without importing it because Python() runs it with exec in a program that
  // already has. The scratch folder serves as both scenario and build folder. Images and variable
  // store are set by hand, as names only, so that run.command() can be put together without making
  // a disk or booting. An error that names the scenario file is cut at its first colon and space;
  // any other is printed whole.
  return Python(
      "import os, harness\n"
      "harness.SCENARIO_DIR = sys.argv[1]\n"
      "try:\n"
      "    s = harness.parse_scenario(\"t\", sys.argv[1], \"" +
          firmware +
          "\")\n"
          "    run = harness.Run(s, sys.argv[1])\n"
          "    run.images = [\"disk0.img\"]\n"
          "    run.vars = \"vars.fd\"\n" +
          indented +
          "except harness.ScenarioError as e:\n"
          "    print(\"error\", str(e).split(\": \", 1)[-1] if \".scenario:\" in str(e) else e)\n",
      dir.File(""));
}

TEST(HarnessTyping, KeysAreQuotedWordsWithTheirEscapes) {
  // The raw strings leave the escapes for the harness to decode. The keys are printed in hex:
  // alice\r gives 61 6c 69 63 65 0d. The wait text "Password: " keeps its own trailing space, and
  // print adds another, hence two spaces before the hex. Keys may stand without quotes, but a
  // quote that closes in mid-word does not end the word, so "Login: "alice is a single word and is
  // refused.
  const struct {
    std::string rest, printed;
  } cases[] = {
      {R"("Login:" "alice\r")", "Login: 616c6963650d"},
      {R"('Password: ' "two words\t\\\x41")", "Password:  74211bad2e98be3c8353473f"},
      {R"("4.Shutdown" 1)", "4.Shutdown 31"},
      {R"("Login:" "\q")", "error unknown key escape \\q"},
      {R"("Login:")", "error type WAIT KEYS"},
      {R"("" "x")", "error type WAIT KEYS"},
      {R"("Login: "alice)", "error type WAIT KEYS (two"},
      {R"("Login: alice)", "error type WAIT KEYS: No closing quotation"},
  };
  ScratchDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rest);
    // The text goes through a file so that its quotes and backslashes reach parse_typing
    // unchanged, with no Python string literal in between.
    WriteFile(dir.File("rest"), Bytes(c.rest.begin(), c.rest.end()));
    const ToolRun run = Python(
        "import harness\n"
        "rest = open(sys.argv[1] + \"/rest\").read()\n"
        "try:\n"
        "    wait, keys = harness.parse_typing(rest, \"here\")\n"
        "    print(wait, keys.hex())\n"
        "except harness.ScenarioError as e:\n"
        "    print(\"error\", str(e).replace(\"here: \", \"\"))\n",
        dir.File(""));
    // A refusal is caught and printed, so a nonzero status means that the program itself broke,
    // not that the line was refused.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
  }
}

// "on NAME" lines count on that firmware only; "firmware" names where a scenario runs.
TEST(HarnessFirmware, OnLinesHoldOnTheirFirmwareOnly) {
  // The shim line for U-Boot has a second "on uboot" in its text, which must stay part of the
  // text: only the words at the start of the line select the firmware.
  const std::string both =
      "firmware ovmf uboot\n"
      "partition esp 32\n"
      "on ovmf shim driver x.efi\n"
      "on uboot shim var A B 7 text on uboot\n"
      "on uboot expect debug only-uboot\n"
      "expect debug everywhere\n";
  // The expected text lists the work folder's name, the shim lines, the texts of the checks in
  // file order, the run's name and four words of the command. The U-Boot run is called t@uboot, so
  // it does not share a work folder with the OVMF run. A scenario without a firmware line runs on
  // ovmf alone. An unknown name after "on" and a missing directive give the same message.
  const struct {
    std::string scenario, firmware, printed;
  } cases[] = {
      {both, "ovmf", "t ['driver x.efi'] ['everywhere'] t | -machine q35 "},
      {both, "uboot",
       "t@uboot ['var A B 7 text on uboot'] ['only-uboot', 'everywhere'] t@uboot | -cpu max -bios "
       "/usr/lib/u-boot/qemu-x86/u-boot.rom "},
      {"partition esp 32\n", "uboot", "error t does not run on uboot (firmware ovmf)"},
      {"partition esp 32\non qemu expect debug x\n", "ovmf", "error on FIRMWARE DIRECTIVE"},
      {"partition esp 32\non uboot\n", "ovmf", "error on FIRMWARE DIRECTIVE"},
      {"firmware ovmf bios\npartition esp 32\n", "ovmf", "error firmware NAME"},
      {"partition esp 32\n", "bios", "error unknown firmware 'bios'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario + " on " + c.firmware);
    // The empty last argument makes print end the line with a space, so an expected text that ends
    // in a space matches whole words only.
    const ToolRun run =
        RunOfScenario(c.scenario, c.firmware,
                      "print(os.path.basename(run.work), s.shim_lines, [t for _, _, t, _ in s.checks],\n"
                      "      harness.run_name(\"t\", s.firmware), \"|\", \" \".join(run.command()[1:5]), \"\")\n");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
  }
}

// A bootdisk line has tools/mkbootdisk make the only disk: its file words are resolved as
// for file lines, there is no shim, and a run passes without one.
TEST(HarnessBootDisk, TheToolMakesTheOnlyDiskAndNoShimIsAwaited) {
  // In the accepted case @x.efi becomes a path under the build folder's efi, and build/ becomes
  // the build folder itself. The scenario's doubled backslash is a single one once the words are
  // split, and Python's list output doubles it again. The empty list shows that no other disk is
  // described. A path that climbs out with .. is refused.
  const struct {
    std::string scenario, printed;
  } cases[] = {
      {"bootdisk --kernel-cache build/e2e/cache --config=data/c.plist --file=@x.efi:\\\\x \"-v a\"\n"
       "expect debug KERNEL: done\n",
       "['--kernel-cache', 'B/e2e/cache', '--config=data/c.plist', '--file=B/efi/x.efi:\\\\x', '-v a'] [] "
       "passes fails"},
      {"bootdisk --kernel-cache build/../../etc/passwd\n", "error build/../../etc/passwd is outside"},
      {"partition esp 32\nbootdisk --kernel-cache x\n", "error t: bootdisk makes the only disk"},
      {"bootdisk --kernel-cache x\nshim options -v\n", "error t: bootdisk makes the only disk"},
      {"bootdisk --kernel-cache \"x\n", "error bootdisk ARGUMENTS: No closing quotation"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir dir;
    WriteFile(dir.File("t.scenario"), Bytes(c.scenario.begin(), c.scenario.end()));
    // Nothing is booted: the program writes two debug logs in turn and asks run.failure() about
    // each. The first holds the expected "KERNEL: done" and passes although no shim wrote to it;
    // the second lacks that line and fails. The build path is replaced by B in the output, so the
    // expected text does not depend on the scratch folder.
    const ToolRun run = Python(
        "import os, harness\n"
        "harness.SCENARIO_DIR = sys.argv[1]\n"
        "build = os.path.join(sys.argv[1], \"B\")\n"
        "try:\n"
        "    s = harness.parse_scenario(\"t\", build)\n"
        "    run = harness.Run(s, build)\n"
        "    os.makedirs(run.work)\n"
        "    verdicts = []\n"
        "    for log in (\"KERNEL: start\\nKERNEL: done\\n\", \"KERNEL: start\\n\"):\n"
        "        open(run.debug, \"w\").write(log)\n"
        "        verdicts.append(\"fails\" if run.failure() else \"passes\")\n"
        "    print([a.replace(build, \"B\") for a in s.bootdisk], s.disks, \" \".join(verdicts))\n"
        "except harness.ScenarioError as e:\n"
        "    print(\"error\", str(e).split(\": \", 1)[-1] if \".scenario:\" in str(e) else e)\n",
        dir.File(""));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
  }
}

TEST(HarnessDisk, ARawPartitionHoldsOnlyItsLastBlock) {
  // The ESP made below needs mkfs.fat for its file system, so a machine without it skips the test.
  if (RunTool("command -v mkfs.fat").status != 0) GTEST_SKIP() << "no mkfs.fat";
  ScratchDir dir;
  Bytes header(512);
  // Neighbouring bytes differ (1, 8, 15 and so on), so a block written a few bytes off its place
  // would not compare equal.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 7 + 1);
  WriteFile(dir.File("header"), header);
  const std::string mkdisk = "python3 " + Source("e2e/lib/mkdisk.py") + " " + dir.File("disk.img");
  // Sizes are in MiB: 2 MiB are 4096 sectors of 512 bytes and 1 MiB is 2048, which gives the
  // sector ranges below.
  const ToolRun run =
      RunTool(mkdisk + " --partition esp:2 --partition vault:1:raw --last-block vault:" + dir.File("header"));
  ASSERT_EQ(run.status, 0) << run.output;
  const Bytes disk = ReadFile(dir.File("disk.img"));
  // The ESP takes sectors 2048 to 6143, the raw partition 6144 to 8191.
  constexpr size_t kVaultFirst = 6144 * 512, kVaultLast = 8191 * 512;
  // Must stop the test on failure, because the comparisons below read up to this offset.
  ASSERT_GE(disk.size(), kVaultLast + 512);
  EXPECT_EQ(Bytes(disk.begin() + kVaultLast, disk.begin() + kVaultLast + 512), header);
  EXPECT_EQ(Bytes(disk.begin() + kVaultFirst, disk.begin() + kVaultLast), Bytes(kVaultLast - kVaultFirst, 0))
      << "a raw partition has no file system";
  // Its GPT entry (the second, at LBA 2 + 128 bytes) spans exactly those sectors.
  const size_t entry = 2 * 512 + 128;
  uint64_t first = 0, last = 0;
  // GPT stores the first and last sector as 8-byte little-endian numbers at offsets 32 and 40 of
  // the entry, so the loop starts at the highest byte. The last sector is inclusive: 6144 to 8191
  // makes 2048 sectors.
  for (int i = 7; i >= 0; --i) {
    first = first << 8 | disk[entry + 32 + i];
    last = last << 8 | disk[entry + 40 + i];
  }
  EXPECT_EQ(first, 6144u);
  EXPECT_EQ(last, 8191u);

  // One byte more than a sector, the smallest size that must be refused.
  WriteFile(dir.File("big"), Bytes(513, 1));
  // Each case breaks one rule: the block must fit a sector, --last-block needs a raw partition,
  // and a raw partition takes no files.
  const struct {
    std::string arguments, message;
  } refused[] = {
      {" --partition esp:2 --partition vault:1:raw --last-block vault:" + dir.File("big"), "larger than a sector"},
      {" --partition esp:2 --partition vault:1 --last-block vault:" + dir.File("header"), "bad --last-block"},
      {" --partition esp:2 --partition vault:1:raw --file vault:" + dir.File("header") + ":\\\\h", "holds no files"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.arguments);
    const ToolRun bad = RunTool(mkdisk + c.arguments);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.output.find(c.message), std::string::npos) << bad.output;
  }
}

}  // namespace

namespace {

// A cpu line picks QEMU's processor model: added on OVMF, in place of U-Boot's own (the
// count after the words is how many -cpu options the command holds).
TEST(HarnessCpu, ACpuLineNamesTheProcessorModel) {
  // U-Boot's command has -cpu max by default, so a count of 1 proves that the named model replaced
  // it and was not put beside it. Without a cpu line, OVMF's command has no -cpu at all. The model
  // must be one plain name: "max;reboot" and an empty name are both refused.
  const struct {
    std::string scenario, firmware, printed;
  } cases[] = {
      {"cpu IvyBridge\npartition esp 32\n", "ovmf", "| -cpu IvyBridge -machine q35 -m | 1"},
      {"firmware uboot\ncpu IvyBridge\npartition esp 32\n", "uboot",
       "| -cpu IvyBridge -bios /usr/lib/u-boot/qemu-x86/u-boot.rom -m | 1"},
      {"partition esp 32\n", "ovmf", "| -machine q35 -m 512 -no-reboot | 0"},
      {"cpu max;reboot\npartition esp 32\n", "ovmf", "error cannot read 'cpu max;reboot'"},
      {"cpu\npartition esp 32\n", "ovmf", "error cannot read 'cpu'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scenario + " on " + c.firmware);
    // The slice leaves out the program's own name and shows the next five words, enough to see
    // where -cpu stands.
    const ToolRun run = RunOfScenario(c.scenario, c.firmware,
                                      "cmd = run.command()\n"
                                      "print(\"|\", \" \".join(cmd[1:6]), \"|\", cmd.count(\"-cpu\"))\n");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
  }
}

}  // namespace
