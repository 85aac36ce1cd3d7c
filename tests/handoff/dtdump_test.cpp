// dtdump on trees the loader flattened, on records laid out by hand and on broken input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "devicetree/device_tree.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

// Runs the dtdump tool as a separate process and checks its exit status and printed text. Input is
// either a tree flattened by the loader's own code, a damaged copy of one, a boot arguments record
// filled in by offset, or a single value in hexadecimal. Write puts the bytes in a temporary file
// whose path goes into the argument string for Dump, and TearDown deletes the files. The tests
// expect status 0 for success, 1 for input that cannot be parsed and 2 for a malformed value
// argument.
class DtDumpTest : public SimTest {
 protected:
  // The status is -1 when the tool could not be started or did not exit normally, so it never
  // matches an expected one.
  struct Run {
    int status;
    std::string out;
  };
  std::string Write(const Bytes &bytes) {
    char path[] = "/tmp/dtdump-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // mkstemp is needed only to create a file with a unique name; the content is written through a
    // stream opened on the same path.
    if (fd >= 0) close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    files_.push_back(path);
    return path;
  }
  static Run Dump(const std::string &arguments) {
    // The command goes through a shell: quotes in the arguments are interpreted there, and error
    // output is merged into the text the tests search.
    const std::string command = std::string(DIDA_BINARY_DIR) + "/tools/dtdump " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    Run run{-1, ""};
    if (!pipe) return run;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int raw = pclose(pipe);
    // An exit code exists only if the process exited by itself, not if a signal ended it.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
  }
  void TearDown() override {
    for (const auto &f : files_) std::remove(f.c_str());
  }
  std::vector<std::string> files_;
};

TEST_F(DtDumpTest, PrintsTheFlattenedTreeWithValuesByKind) {
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  DeviceTreeNode *root = DeviceTreeRoot();
  EXPECT_EQ(DeviceTreeAddProperty(root, "compatible", "ACPI", 5, false), EFI_SUCCESS);
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", true);
  // Eight characters without the NUL. The value is still printed as text rather than as a 64-bit
  // number, with a note that the terminator is missing.
  EXPECT_EQ(DeviceTreeAddProperty(chosen, "booter-name", "dida.zur", 8, false), EFI_SUCCESS);
  const uint32_t signature = 0x12345678;
  EXPECT_EQ(DeviceTreeAddProperty(chosen, "machine-signature", &signature, 4, true), EFI_SUCCESS);
  const uint64_t table = 0x7FE12345ull;
  EXPECT_EQ(DeviceTreeAddProperty(chosen, "table", &table, 8, true), EFI_SUCCESS);
  EXPECT_EQ(DeviceTreeAddProperty(chosen, "bootroot-active", nullptr, 0, false), EFI_SUCCESS);
  // Six bytes that are neither text nor the size of a 32-bit or 64-bit number, so they are listed
  // one by one.
  const Bytes seed = {0x00, 0x01, 0xFE, 0x7F, 0x80, 0x22};
  EXPECT_EQ(DeviceTreeAddProperty(chosen, "random", seed.data(), seed.size(), true), EFI_SUCCESS);
  DeviceTreeNode *efi = DeviceTreeFindNode("/efi", true);
  const Bytes vendor = Wide(u"simfw");
  EXPECT_EQ(DeviceTreeAddProperty(efi, "firmware-vendor", vendor.data(), vendor.size(), true), EFI_SUCCESS);
  EXPECT_EQ(DeviceTreeAddProperty(efi, "quote", "say \"hi\"", 9, false), EFI_SUCCESS);
  ASSERT_NE(DeviceTreeFindNode("/efi/platform", true), nullptr);

  const Run run = Dump(Write(Flatten()));
  EXPECT_EQ(run.status, 0);
  // The efi node precedes chosen although it was created later, because children are flattened
  // newest first.
  EXPECT_EQ(run.out,
            "/ {\n"
            "  name = \"/\";\n"
            "  compatible = \"ACPI\";\n"
            "  efi {\n"
            "    name = \"efi\";\n"
            "    firmware-vendor = u\"simfw\";\n"
            "    quote = \"say \\\"hi\\\"\";\n"
            "    platform {\n"
            "      name = \"platform\";\n"
            "    };\n"
            "  };\n"
            "  chosen {\n"
            "    name = \"chosen\";\n"
            "    booter-name = \"dida.zur\" (no NUL);\n"
            "    machine-signature = <0x12345678>;\n"
            "    table = <0x000000007fe12345>;\n"
            "    bootroot-active;\n"
            "    random = [00 01 fe 7f 80 22];\n"
            "  };\n"
            "};\n");
}

TEST_F(DtDumpTest, LongByteValuesWrapEvery32Bytes) {
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  // The value has to be copied: the vector is a temporary that is gone before the tree is
  // flattened.
  EXPECT_EQ(DeviceTreeAddProperty(DeviceTreeRoot(), "seed", Bytes(40, 0xAB).data(), 40, true), EFI_SUCCESS);
  const Run run = Dump(Write(Flatten()));
  std::string row;
  for (int i = 0; i < 32; ++i) row += i ? " ab" : "ab";
  // Forty bytes make one full row of 32 and a second row of 8, indented under the first.
  EXPECT_NE(run.out.find("  seed = [" + row + "\n      ab ab ab ab ab ab ab ab];\n"), std::string::npos) << run.out;
}

// A value given on the command line comes out as the tree prints it, so that a test can
// expect a tree line for a value it computed.
TEST_F(DtDumpTest, PrintsOneValueAsTheTreeWould) {
  // Text wins over numbers: 3d3a5a5f is four printable bytes and comes out as a string, while
  // 4543D00A contains D0 and is read as the little-endian number 0x0ad04345. Eight bytes forming
  // UTF-16 text with its NUL are printed as text too, but nine bytes cannot be UTF-16 and are
  // listed singly.
  struct Case {
    const char *hex;
    std::string line;
  } cases[] = {
      {"78563412", "<0x12345678>"},
      {"3d3a5a5f", "\"=:Z_\" (no NUL)"},
      {"4543D00A", "<0x0ad04345>"},
      {"4143504900", "\"ACPI\""},
      {"450046004900000000", "[45 00 46 00 49 00 00 00 00]"},
      {"4500460049000000", "u\"EFI\""},
      {"4523017fe1000000", "<0x000000e17f012345>"},
  };
  for (const Case &c : cases) {
    const Run run = Dump(std::string("--value ") + c.hex);
    EXPECT_EQ(run.status, 0) << c.hex;
    EXPECT_EQ(run.out, c.line + "\n") << c.hex;
  }
  // An odd number of digits, letters outside hexadecimal, a space inside the value and an empty
  // value. The quotes make the shell pass the last two as one argument each.
  for (const char *bad : {"7", "zz", "'12 34'", "''"}) {
    const Run run = Dump(std::string("--value ") + bad);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_NE(run.out.find("not a value in hexadecimal"), std::string::npos) << bad << ": " << run.out;
  }
}

TEST_F(DtDumpTest, BrokenTreesAreReportedWithTheirOffset) {
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  ASSERT_NE(DeviceTreeFindNode("/chosen", true), nullptr);
  // The good tree has 100 bytes: 48 for the root with its name and 52 for chosen. The cut at 52
  // therefore leaves half of the child's 8-byte header, and dropping 4 bytes from the end cuts
  // into its name. With a property count of 9, the 52 bytes after the root's name cannot hold
  // eight more properties.
  const Bytes good = Flatten();
  struct Case {
    const char *what;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"cut inside a value", Bytes(good.begin(), good.end() - 4), "runs past the end"},
      {"cut inside a node header", Bytes(good.begin(), good.begin() + 52), "truncated node header"},
      {"non-zero bytes after the root",
       [&] {
         Bytes b = good;
         b.push_back(1);
         return b;
       }(),
       "data after the root node"},
      {"property count too large",
       [&] {
         Bytes b = good;
         b[0] = 9;
         return b;
       }(),
       "truncated property header"},
      {"empty file", {}, "empty tree"},
      {"non-zero padding after a value",
       [&] {
         Bytes b = good;
         b[8 + 36 + 2] = 1;
         return b;
       }(),
       "non-zero padding after \"name\" at offset 46"},
      {"a name field not zero-filled",
       [&] {
         Bytes b = good;
         b[8 + 20] = 'x';
         return b;
       }(),
       "property name field not zero-filled at offset 8"},
  };
  for (const Case &c : cases) {
    const Run run = Dump(Write(c.bytes));
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.what << ": " << run.out;
  }
  Bytes padded = good;
  // Zeros after the root are accepted as padding, unlike the single non-zero byte in the table
  // above.
  padded.resize(4096, 0);
  EXPECT_EQ(Dump(Write(padded)).status, 0) << "a page-rounded dump is fine";
}

TEST_F(DtDumpTest, PrintsTheBootArgumentsRecordAndItsTree) {
  Bytes record(4096, 0);
  simfw::PutLe(record, 2, 2, 2);
  record[4] = 64;
  simfw::PutLe(record, 6, 0x9, 2);
  // Copies the 14 characters without a NUL; the zeroed record supplies the terminator.
  std::memcpy(&record[8], "-v debug=0x144", 14);
  simfw::PutLe(record, 1048, 0x80000000u, 4);
  simfw::PutLe(record, 1052, 1, 4);
  simfw::PutLe(record, 1060, 1024, 4);
  // Matches the tree passed along with the record, a root alone, which flattens to 48 bytes.
  simfw::PutLe(record, 1076, 48, 4);
  simfw::PutLe(record, 1096, 0xFFFFFF8000123ull, 8);
  simfw::PutLe(record, 1144, 8ull << 30, 8);
  simfw::PutLe(record, 1176, 0x10, 4);
  ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  const Run run = Dump("--boot-args " + Write(record) + " " + Write(Flatten()));
  EXPECT_EQ(run.status, 0);
  // Fields left at zero, such as the revision and the height, are printed as well. The memory size
  // is shown in decimal, 8 * 2^30 = 8589934592, and the tree follows after an empty line.
  for (const char *line :
       {"revision = 0\n", "version = 2\n", "addressBits = 64\n", "flags = 0x0009\n",
        "commandLine = \"-v debug=0x144\"\n", "video = base 0x80000000 mode 1 rowBytes 0 width 1024 height 0 depth 0\n",
        "deviceTreeLength = 48\n", "runtimeVirtualPageStart = 0x000ffffff8000123\n",
        "physicalMemorySize = 8589934592\n", "csrActiveConfig = 0x00000010\n", "\n/ {\n  name = \"/\";\n};\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  const Run tooShort = Dump("--boot-args " + Write(Bytes(1000, 0)));
  EXPECT_EQ(tooShort.status, 1);
  EXPECT_NE(tooShort.out.find("at least 1188 bytes"), std::string::npos) << tooShort.out;
}

}  // namespace
