// Every host tool as a user meets it: bad inputs refused with the program's name and the
// system's reason (never an abort), failed writes leaving nothing behind, --help and
// --version on stdout, wrong command lines exiting 2, status lines kept off stdout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devicetree/flattened_tree.h"
#include "decompress/decompress.h"
#include "tests/loader/macho_fixture.h"

namespace {

using machotest::Bytes;
using machotest::ReadFile;
using machotest::WriteFile;

// Both streams are kept as raw bytes with their length, so packed data with NULs in it survives in
// out.
struct Result {
  int status;  // exit status; -1 when a signal ended the program
  std::string out, err;
};

// Gives the start of a shell command, not always a path: mkdisk is run through python3. mkbootdisk
// comes from the source tree and the remaining tools from the build directory.
std::string Tool(const std::string &name) {
  if (name == "mkdisk") return "python3 " + std::string(DIDA_SOURCE_DIR) + "/e2e/lib/mkdisk.py";
  if (name == "mkbootdisk") return std::string(DIDA_SOURCE_DIR) + "/tools/mkbootdisk";
  return std::string(DIDA_BINARY_DIR) + "/tools/" + name;
}

// Runs a shell command line with stdout and stderr kept apart, and optionally a limit on
// the size of the files it writes.
Result RunCommand(const std::string &command, const std::string &scratch, rlim_t fileSizeLimit = RLIM_INFINITY) {
  // The captured streams go to files in the scratch folder. They must be gone before this returns,
  // or Leftovers would count them as something the tool left.
  const std::string out = scratch + "/.run.out", err = scratch + "/.run.err";
  const pid_t child = fork();
  if (child == 0) {
    // Set in the child after the fork, so the test process keeps its own limit; the limit carries
    // over exec to the tool. A write past it raises SIGXFSZ, which ends a program that does not
    // ignore or handle it, and then fails with EFBIG, "File too large".
    if (fileSizeLimit != RLIM_INFINITY) {
      const rlimit limit = {fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // With exec the tool takes the shell's place, so a signal that kills it reaches waitpid as a
    // signal and gives status -1. A shell left in between could turn it into an ordinary exit
    // status.
    const std::string line = "exec " + command + " >" + out + " 2>" + err;
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
    // Reached only when the shell cannot be started. _exit leaves out the exit handlers and stdio
    // buffers the child copied from the test process.
    _exit(127);
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  const Bytes o = ReadFile(out), e = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
}

// Files in the folder that are not the fixture's: what a run left behind.
std::vector<std::string> Leftovers(const std::string &folder, const std::vector<std::string> &fixture) {
  // Looks at the top level only and returns bare names. With an empty fixture list it returns the
  // names of everything there, which is how SetUp takes its snapshot.
  std::vector<std::string> extra;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (std::find(fixture.begin(), fixture.end(), name) == fixture.end()) extra.push_back(name);
  }
  return extra;
}

// The tools that must answer --help and --version alike. A name added here must be one that Tool()
// can turn into a command, and the tool must treat an empty command line as a usage error.
const char *const kTools[] = {"compress",  "dtdump",     "machotool", "mkcache", "mkhibernate",
                              "mkwipekey", "mkpictures", "mkdisk",    "bootsim", "mkbootdisk"};

// Lays out one set of inputs, some valid and some damaged, and remembers their names. A test then
// runs a tool and asks Leftovers what is new. dir.File("") stands for the scratch folder itself.
class ToolBehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir.File("folder"));
    WriteFile(dir.File("empty"), {});
    // The same bytes on each run: the 32-bit state wraps around and its top eight bits are taken.
    // The tests need data that is no valid input for the tools that refuse it, and that still
    // takes more than 600 bytes once packed.
    Bytes random(4096);
    uint32_t x = 0x9E3779B9;
    for (uint8_t &b : random) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    WriteFile(dir.File("random"), random);
    const Bytes kernel = machotest::Write(machotest::SampleKernel());
    WriteFile(dir.File("kernel"), kernel);
    // Half of a valid kernel: it still starts as a Mach-O image, but describes contents that lie
    // beyond the end of the file.
    WriteFile(dir.File("truncated-kernel"), Bytes(kernel.begin(), kernel.begin() + kernel.size() / 2));
    // Ten bytes, too few for a universal file, a kernel or a restore stub; mkcache and mkhibernate
    // each refuse it with their own message.
    WriteFile(dir.File("stub10"), Bytes(10, 0x90));
    WriteFile(dir.File("pe"), Bytes{'M', 'Z', 0, 0});  // enough of an EFI image for mkbootdisk
    // Larger than a 32-bit tool holds whole; sparse, so it costs no space.
    WriteFile(dir.File("huge"), {});
    // One page over 1 GiB, which compress must refuse with "File too large" and not try to load.
    std::filesystem::resize_file(dir.File("huge"), (1ull << 30) + 4096);

    // The smallest tree: a root named "/", page-rounded as dumps are.
    Bytes tree(4096, 0);
    // The node opens with two 32-bit counts, properties at 0 and children at 4. The property
    // follows at 8: a 32-byte name, its length at 40 and its value at 44. The length of 2 covers
    // "/" and its NUL, and the zero fill supplies the remaining bytes.
    tree[0] = 1;  // one property, no children
    std::memcpy(&tree[8], "name", 4);
    tree[8 + 32] = 2;
    tree[8 + 36] = '/';
    WriteFile(dir.File("tree"), tree);
    // A record of the version the loader writes, with escape sequences on its command line.
    Bytes record(4096, 0);
    // The version is at offset 2 and the command line at 8. Read as a tree, the same bytes claim
    // 0x20000 properties, each with a zero length and so 36 bytes long. After 113 of them only 20
    // bytes of the page remain, hence the "truncated property header" expected below.
    record[2] = 2;
    std::memcpy(&record[8], "a\x1b[2Jb\x07", 7);
    WriteFile(dir.File("record"), record);
    // Must stay the last step: a file written after it would be reported as left behind.
    fixture = Leftovers(dir.File(""), {});
  }
  std::string F(const std::string &name) const { return dir.File(name); }
  machotest::ScratchDir dir;
  std::vector<std::string> fixture;
};

// Runs each tool on an input it has to refuse. The expected message is searched for anywhere in
// the error text, so a row may give just the system's reason.
TEST_F(ToolBehaviourTest, BadInputsAreRefusedWithTheProgramNameAndReason) {
  struct Case {
    const char *tool;
    std::string arguments;
    std::string message;  // after "TOOL: "
  };
  const std::string out = " --out " + F("out");
  // A platform and a loader that mkbootdisk accepts, so that a row fails on the input it is about
  // and not on these two.
  const std::string boot = " --platform " + F("pe") + " --loader " + F("pe");
  // The four backslashes in the mkdisk rows are two in the command line, and the shell, finding no
  // quotes, passes on one. Some rows name the folder as a valid --volume; there the fault is in
  // the other option.
  const Case cases[] = {
      {"compress", "lzvn " + F("folder") + " " + F("out"), "cannot read " + F("folder") + ": Is a directory"},
      {"compress", "lzss " + F("missing") + " " + F("out"),
       "cannot read " + F("missing") + ": No such file or directory"},
      {"compress", "lzvn " + F("huge") + " " + F("out"), "cannot read " + F("huge") + ": File too large"},
      {"dtdump", F("folder"), "cannot read " + F("folder") + ": Is a directory"},
      {"dtdump", "--boot-args " + F("tree"), "not a boot-arguments record"},
      {"dtdump", "--boot-args " + F("random"), "not a boot-arguments record"},
      {"dtdump", "--boot-args " + F("kernel"), "one page of 4096 bytes"},
      {"dtdump", F("record"), "truncated property header"},
      {"dtdump", F("random"), "truncated"},
      {"dtdump", "--boot-args " + F("record") + " " + F("folder"), "Is a directory"},
      {"machotool", out + " --entry 0x1 --segment __TEXT:0x1000:" + F("folder"), "Is a directory"},
      {"machotool", out + " --elf " + F("folder"), "Is a directory"},
      {"machotool", out + " --universal-slice i386:" + F("folder"), "Is a directory"},
      {"mkcache", "--in " + F("folder") + out, "cannot read " + F("folder") + ": Is a directory"},
      {"mkcache", "--in " + F("random") + out, "not a Mach-O image or a universal file"},
      {"mkcache", "--in " + F("empty") + out, "empty"},
      {"mkcache", "--in " + F("truncated-kernel") + out, "runs past the end of the file"},
      {"mkcache", "--in " + F("stub10") + out, "not a kernel the loader can start"},
      {"mkcache", "--info " + F("random"), "not a kernel cache"},
      {"mkcache", "--info " + F("folder"), "Is a directory"},
      {"mkcache", "--extract " + F("kernel") + out, "not a kernel cache"},
      {"mkhibernate", "--restore-code " + F("stub10") + out, "not a restore stub"},
      {"mkhibernate", "--restore-code " + F("random") + out, "not a restore stub"},
      {"mkhibernate", "--restore-code " + F("folder") + out, "Is a directory"},
      {"mkwipekey", "--header " + F("out") + " --wipekey " + F("out2") + " --user-file a:" + F("folder"),
       "Is a directory"},
      {"mkwipekey", "--check --header " + F("random") + " --wipekey " + F("random") + " --external-key",
       "not a volume header"},
      {"mkwipekey", "--check --header " + F("folder") + " --wipekey " + F("random") + " --external-key",
       "Is a directory"},
      {"mkpictures", F("folder"), "cannot write " + F("folder") + ": Is a directory"},
      {"mkdisk", F("out") + " --partition esp:8 --file esp:" + F("folder") + ":\\\\x", "Is a directory"},
      {"mkdisk", F("out") + " --partition esp:8 --file esp:" + F("missing") + ":\\\\x", "No such file"},
      {"mkbootdisk", F("out") + " --kernel-cache " + F("folder") + boot,
       "cannot read kernel cache " + F("folder") + ": Is a directory"},
      {"mkbootdisk", F("out") + " --kernel-cache " + F("random") + boot, "is not a kernel cache"},
      {"mkbootdisk", F("out") + " --kernel-cache " + F("empty") + boot, "is not a kernel cache"},
      {"mkbootdisk", F("out") + " --kernel " + F("random") + boot, "is not a kernel"},
      {"mkbootdisk", F("out") + " --kernel " + F("kernel") + " --extension " + F("folder") + boot,
       "a bundle's name ends in .kext"},
      {"mkbootdisk", F("out") + " --kernel-cache " + F("kernel") + " --config " + F("random") + boot,
       "is not a property list"},
      {"mkbootdisk",
       F("out") + " --kernel-cache " + F("kernel") + " --platform " + F("random") + " --loader " + F("pe"),
       "is not an EFI image"},
      {"mkbootdisk",
       F("out") + " --kernel-cache " + F("kernel") + " --platform " + F("pe") + " --loader " + F("missing"),
       "No such file"},
      {"mkbootdisk", F("folder") + " --kernel-cache " + F("kernel") + boot, "Is a directory"},
      {"bootsim", "--disk " + F("folder"), "cannot read " + F("folder") + ": Is a directory"},
      {"bootsim", "--disk " + F("random"), "no GPT header"},
      {"bootsim", "--volume " + F("missing"), "cannot read " + F("missing") + ": No such file or directory"},
      {"bootsim", "--volume " + F("folder") + " --nvram " + F("kernel"), "line 1: not a GUID"},
      {"bootsim", "--volume " + F("folder") + " --vars-fd " + F("random"), "not a firmware volume"},
      {"bootsim", "--volume " + F("folder") + " --vars-fd " + F("missing"), "No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const Result r = RunCommand(Tool(c.tool) + " " + c.arguments, dir.File(""));
    // Status 1 means a refused input. A wrong command line gives 2, and a crash gives -1.
    EXPECT_EQ(r.status, 1) << r.err;
    // rfind with position 0 matches only at the start, so the program's name must open the error
    // text.
    EXPECT_EQ(r.err.rfind(std::string(c.tool) + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The C++ runtime prints these words when an exception is not caught.
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing on stdout for a refused input";
    EXPECT_EQ(Leftovers(dir.File(""), fixture), std::vector<std::string>{}) << "no file, partial or temporary";
  }
}

// A disk that fills up (here: a file-size limit) fails the write; the target is not left
// half-written, and an older file of the same name stays as it was.
TEST_F(ToolBehaviourTest, AFailedWriteLeavesNoPartialFile) {
  // The targets are names in the scratch folder. The first one is also used to play the older file
  // that must survive.
  struct Case {
    const char *tool;
    std::string arguments;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"compress", "lzss " + F("random") + " " + F("out"), {"out"}},
      {"mkcache", "--in " + F("kernel") + " --compression lzss --out " + F("out"), {"out"}},
      {"machotool", "--out " + F("out") + " --entry 0x1000 --segment __TEXT:0x1000:" + F("random"), {"out"}},
      {"mkhibernate",
       "--restore-code " + std::string(DIDA_BINARY_DIR) + "/e2e/restore-stub.bin --out " + F("out"),
       {"out"}},
      {"mkpictures", F("out"), {"out"}},
      // The header (512 bytes) fits under the limit, the wipe-key file does not: neither appears.
      {"mkwipekey", "--header " + F("out") + " --wipekey " + F("out2") + " --user a:b", {"out", "out2"}},
      {"mkdisk", F("out") + " --partition esp:8", {"out"}},
      {"mkbootdisk",
       F("out") + " --kernel-cache " + F("kernel") + " --platform " + F("pe") + " --loader " + F("pe"),
       {"out"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tool);
    // 600 bytes lie between the 512-byte header of mkwipekey and the larger file that goes with
    // it. The header alone could be written, so the tool has to take it back when the second file
    // fails.
    const Result r = RunCommand(Tool(c.tool) + " " + c.arguments, dir.File(""), 600);
    // An exit status of 1 also shows that the tool outlived SIGXFSZ; killed by it, the status
    // would be -1.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string(c.tool) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(Leftovers(dir.File(""), fixture), std::vector<std::string>{});

    // Second round, now with a file already at the target. The test process writes it and is not
    // under the limit.
    WriteFile(F(c.targets[0]), Bytes{'o', 'l', 'd'});
    EXPECT_EQ(RunCommand(Tool(c.tool) + " " + c.arguments, dir.File(""), 600).status, 1);
    EXPECT_EQ(ReadFile(F(c.targets[0])), (Bytes{'o', 'l', 'd'})) << "the older file is kept whole";
    // The old file is cleared first, so the sizes measured below belong to what the unlimited run
    // wrote.
    std::remove(F(c.targets[0]).c_str());
    // The same command without the limit works: the failure above was the write's.
    const Result unlimited = RunCommand(Tool(c.tool) + " " + c.arguments, dir.File(""));
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
    size_t written = 0;
    for (const std::string &target : c.targets) {
      const size_t size = ReadFile(F(target)).size();
      EXPECT_GT(size, 0u) << target;
      // The largest target counts, not each one: the header of mkwipekey is 512 bytes and stays
      // under the limit by itself.
      written = std::max(written, size);
      std::remove(F(target).c_str());
    }
    // Without this a tool whose output shrank below 600 bytes would no longer be put to the test
    // by the limit.
    EXPECT_GT(written, 600u) << "one of the files is larger than the limit";
  }
}

// Writing through a symbolic link replaces the file it names and keeps the link; the file
// replaced keeps its permissions.
TEST_F(ToolBehaviourTest, AReplacedFileKeepsItsLinkAndMode) {
  WriteFile(F("folder/real"), Bytes{'o', 'l', 'd'});
  // The file and its link are in different folders, so a tool that put a new file in place of the
  // link would be noticed.
  std::filesystem::create_symlink(F("folder/real"), F("link"));
  const Result r = RunCommand(Tool("compress") + " lzss " + F("random") + " " + F("link"), dir.File(""));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(F("link")));
  // The old contents were three bytes, so a larger file means the data went through the link.
  EXPECT_GT(ReadFile(F("folder/real")).size(), 3u);
  EXPECT_EQ(ReadFile(F("link")), ReadFile(F("folder/real")));

  // The file replaced keeps its mode.
  std::filesystem::permissions(F("folder/real"), std::filesystem::perms(0750));
  // The other method is used so that the file is written with new contents. A file newly created
  // with the usual 0666 has no execute bits, so finding 0750 afterwards means the mode was carried
  // over.
  ASSERT_EQ(RunCommand(Tool("compress") + " lzvn " + F("random") + " " + F("link"), dir.File("")).status, 0);
  EXPECT_EQ(std::filesystem::status(F("folder/real")).permissions(), std::filesystem::perms(0750));
}

// mkwipekey writes its header and key file together or not at all.
TEST_F(ToolBehaviourTest, MkWipeKeyLeavesNoHeaderWhenTheKeyFileFails) {
  // The header's path can be written, but the key's parent folder does not exist, so only the
  // second of the two files fails.
  const Result r = RunCommand(
      Tool("mkwipekey") + " --header " + F("header") + " --wipekey " + F("folder") + "/missing/key --user a:b",
      dir.File(""));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mkwipekey: cannot write " + F("folder") + "/missing/key: No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Leftovers(dir.File(""), fixture), std::vector<std::string>{});
  // Leftovers does not look into subfolders, so the one named in the key's path is checked
  // separately.
  EXPECT_TRUE(std::filesystem::is_empty(F("folder")));
}

// Tells a wrong command line, status 2 with the usage on stderr, from a request for help or the
// version, status 0 with the answer on stdout and nothing on stderr.
TEST_F(ToolBehaviourTest, HelpVersionAndUsageErrors) {
  for (const char *tool : kTools) {
    SCOPED_TRACE(tool);
    const Result help = RunCommand(Tool(tool) + " --help", dir.File(""));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const Result version = RunCommand(Tool(tool) + " --version", dir.File(""));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string(tool) + " ", 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");
    // The empty string runs the tool with no arguments at all.
    for (const std::string wrong : {"--no-such-option", ""}) {
      const Result usage = RunCommand(Tool(tool) + " " + wrong, dir.File(""));
      EXPECT_EQ(usage.status, 2) << "'" << wrong << "': " << usage.err;
      EXPECT_NE(usage.err.find("usage: "), std::string::npos) << usage.err;
      EXPECT_EQ(usage.out, "");
    }
    // Some tools, mkpictures for one, take a bare output name, and could create a file called
    // --help.
    EXPECT_EQ(Leftovers(dir.File(""), fixture), std::vector<std::string>{}) << "--help is not a file name";
  }
  // Values a tool cannot use are usage errors as well.
  const std::string lines[] = {
      "compress lzma " + F("random") + " " + F("out"),
      "dtdump --value 0g",
      "mkcache --in " + F("kernel") + " --out " + F("out") + " --compression zip",
      "mkhibernate --restore-code " + F("random") + " --out " + F("out") + " --size 1x",
      "mkwipekey --check --header a --wipekey b",
      "mkdisk " + F("out") + " --partition esp:eight",
      "mkbootdisk " + F("out"),
      "mkbootdisk " + F("out") + " --kernel-cache " + F("kernel") + " --extension " + F("folder"),
      "mkbootdisk " + F("out") + " --kernel-cache " + F("kernel") + " --size 0",
      "bootsim --disk " + F("random") + " --volume " + F("folder"),
      "bootsim --volume " + F("folder") + " --display 0x600",
      "bootsim --volume " + F("folder") + " --keys 2,xyz",
      "bootsim --volume " + F("folder") + " --type 'ab\\'",
      "bootsim --volume " + F("folder") + " --loader-partition 2",
      "bootsim --volume"};
  // The first word picks the tool and the rest, with its leading space, is appended. Several lines
  // name inputs that would give status 1 by themselves, such as the random restore code beside
  // "--size 1x"; a 2 shows that the command line was judged first.
  for (const std::string &line : lines) {
    const Result r = RunCommand(Tool(line.substr(0, line.find(' '))) + line.substr(line.find(' ')), dir.File(""));
    EXPECT_EQ(r.status, 2) << line << ": " << r.err;
  }
}

// Data on stdout is only data: compress writes its status line to stderr.
TEST_F(ToolBehaviourTest, CompressToStdoutIsOnlyThePackedBytes) {
  const Bytes input = ReadFile(F("random"));
  for (const std::string method : {"lzvn", "lzss"}) {
    SCOPED_TRACE(method);
    // The lone dash in place of the output file sends the packed bytes to stdout.
    const Result r = RunCommand(Tool("compress") + " " + method + " " + F("random") + " -", dir.File(""));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(method + ": 4096 -> "), std::string::npos) << r.err;
    Bytes unpacked(input.size());
    UINT32 produced = 0;
    // Unpacked with the project's own decoders, so the test covers the whole way from the tool's
    // output back to the input.
    const auto decode = method == "lzvn" ? DecompressLzvn : DecompressLzss;
    // The output buffer is exactly as long as the input. A stray status line in r.out would become
    // part of the packed data given to the decoder.
    ASSERT_EQ(decode(reinterpret_cast<const UINT8 *>(r.out.data()), static_cast<UINT32>(r.out.size()), unpacked.data(),
                     static_cast<UINT32>(unpacked.size()), &produced),
              EFI_SUCCESS);
    EXPECT_EQ(produced, input.size());
    EXPECT_EQ(unpacked, input);
  }
}

// Bytes from a record are printed escaped, never sent raw to the terminal, and a record
// read as a tree prints nothing.
TEST_F(ToolBehaviourTest, DtDumpEscapesControlBytesAndPrintsNothingForANonTree) {
  const Result record = RunCommand(Tool("dtdump") + " --boot-args " + F("record"), dir.File(""));
  ASSERT_EQ(record.status, 0) << record.err;
  // The escape byte and the bell must appear as the text \x1b and \x07; sent raw, the first
  // sequence would clear the user's screen.
  EXPECT_NE(record.out.find("commandLine = \"a\\x1b[2Jb\\x07\"\n"), std::string::npos) << record.out;
  // Only newlines and printable ASCII may pass. Bytes from 0x80 up fail as well, whether char is
  // signed or not.
  for (const char c : record.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(c);
  // The damage shows only near the end of the page, after many readable properties, so an empty
  // stdout means the tree was checked before any of it was printed.
  const Result asTree = RunCommand(Tool("dtdump") + " " + F("record"), dir.File(""));
  EXPECT_EQ(asTree.status, 1);
  EXPECT_EQ(asTree.out, "");
  EXPECT_EQ(asTree.out.find("(null) {"), std::string::npos);
}

}  // namespace
