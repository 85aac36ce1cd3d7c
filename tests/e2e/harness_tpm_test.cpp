// The harness's PCR check (e2e/lib/tpm.py): the values the test kernel reports must be the
// SHA-256 extend, from zero, of the items a scenario names, replayed here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "tests/loader/macho_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using machotest::RunTool;
using machotest::ScratchDir;
using machotest::ToolRun;
using machotest::WriteFile;

Bytes Sha256(const Bytes &data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// The bank's value after extending each item's digest into 32 zero bytes, as the kernel
// prints it (upper-case hexadecimal).
std::string Replay(const std::vector<Bytes> &items) {
  // The value starts as 32 zero bytes, so an empty list of items would come back as 64 zeros,
  // which is what the "never extended" case below reports for PCR 8.
  Bytes pcr(32, 0);
  for (const Bytes &item : items) {
    // One extend hashes 64 bytes: the old value first, then the item's digest. The result
    // therefore depends on the order of the items, and a replay of b before a would not match.
    Bytes joined = pcr;
    const Bytes digest = Sha256(item);
    joined.insert(joined.end(), digest.begin(), digest.end());
    pcr = Sha256(joined);
  }
  std::string hex;
  char two[3];
  for (uint8_t b : pcr) {
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  return hex;
}

// The terminating NUL is left out, so the command line is hashed without one.
Bytes Of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Both texts travel through files in the scratch directory, so their quotes and backslashes never
// meet the shell or the Python source. The script feeds each line, minus its first word, to
// tpm.parse_directive with one shared namespace s, so that the directives add up. It prints an
// "error" line for each refused directive, then one "tpm" and one "check" line, which the tests
// search for.
ToolRun Check(ScratchDir &dir, const std::string &lines, const std::string &debug) {
  WriteFile(dir.File("lines"), Of(lines));
  WriteFile(dir.File("debug"), Of(debug));
  const std::string lib = std::string(DIDA_SOURCE_DIR) + "/e2e/lib";
  return RunTool(
      "python3 -c 'import sys; sys.path.insert(0, \"" + lib +
      "\")\n"
      "import tpm, types\n"
      "work = sys.argv[1]\n"
      "s = types.SimpleNamespace()\n"
      "resolve = lambda source, build, where: work + \"/\" + source\n"
      "for line in open(work + \"/lines\").read().splitlines():\n"
      "    problem = tpm.parse_directive(s, line.split()[1:], \"here\", resolve, work)\n"
      "    if problem:\n"
      "        print(\"error\", problem)\n"
      "print(\"tpm\", tpm.wanted(s))\n"
      "print(\"check\", tpm.check(types.SimpleNamespace(scenario=s), open(work + \"/debug\").read().split(\"\\n\")))\n"
      "' " +
      dir.File(""));
}

TEST(HarnessTpm, ReportedPcrsAreComparedWithTheReplay) {
  ScratchDir dir;
  // The byte 0xFF is not valid UTF-8, so the item has to be read as binary.
  const Bytes a = {0x00, 0x01, 0xFF}, b(5000, 0x5A);
  WriteFile(dir.File("a"), a);
  WriteFile(dir.File("b"), b);
  const std::string lines = "tpm\ntpm pcr 9 file:a file:b\ntpm pcr 8 cmdline u32:0x4020\n";
  // The kernel escapes a quote in the command line; the replay hashes the byte itself.
  const std::string bootargs = "KERNEL: bootargs commandLine=\" slide=16 say=\\x22hi\\x22\"\n";
  // u32:0x4020 is hashed as its four little-endian bytes, 20 40 00 00. The blank before slide=16
  // belongs to the command line and is hashed too.
  const std::string pcr8 = Replay({Of(" slide=16 say=\"hi\""), {0x20, 0x40, 0x00, 0x00}});
  const std::string pcr9 = Replay({a, b});
  std::string wrong9 = pcr9;
  // One digit is swapped for another hexadecimal digit, so the line stays well formed and only the
  // value is wrong.
  wrong9[0] = wrong9[0] == '0' ? '1' : '0';
  const struct {
    const char *what;
    std::string debug, printed;
  } cases[] = {
      {"both as replayed", bootargs + "KERNEL: tpm pcr=8 sha256=" + pcr8 + "\nKERNEL: tpm pcr=9 sha256=" + pcr9 + "\n",
       "check None"},
      {"PCR 9 differs", bootargs + "KERNEL: tpm pcr=8 sha256=" + pcr8 + "\nKERNEL: tpm pcr=9 sha256=" + wrong9 + "\n",
       "check PCR 9 is " + wrong9},
      {"PCR 9 not reported", bootargs + "KERNEL: tpm pcr=8 sha256=" + pcr8 + "\n",
       "check the kernel reported no PCR 9"},
      {"no command line", "KERNEL: tpm pcr=8 sha256=" + pcr8 + "\nKERNEL: tpm pcr=9 sha256=" + pcr9 + "\n",
       "check the kernel reported no command line to replay PCR 8 with"},
      {"a TPM that was never extended",
       bootargs + "KERNEL: tpm pcr=8 sha256=" + std::string(64, '0') + "\nKERNEL: tpm pcr=9 sha256=" + pcr9 + "\n",
       "check PCR 8 is 0000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = Check(dir, lines, c.debug);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("tpm True"), std::string::npos) << run.output;
    // Python prints the digest in lower case.
    std::string printed = c.printed, output = run.output;
    // The expected texts mix upper-case digests with words such as PCR, so both sides are lowered
    // before the search. The cast matters because tolower is undefined for a negative char.
    for (char &ch : printed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char &ch : output) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(output.find(printed), std::string::npos) << run.output;
  }
}

TEST(HarnessTpm, LinesThatCannotBeRead) {
  ScratchDir dir;
  // PCR 24 is refused while 8 and 9 are accepted above, and 0x100000000 is one more than the
  // largest 32-bit value.
  const struct {
    std::string line, printed;
  } cases[] = {
      {"tpm pcr 24 cmdline", "error here: tpm, or tpm pcr N ITEM..."},
      {"tpm pcr 8", "error here: tpm, or tpm pcr N ITEM..."},
      {"tpm start", "error here: tpm, or tpm pcr N ITEM..."},
      {"tpm pcr 8 kernel", "error here: 'kernel' is none of file:SOURCE, cmdline, u32:VALUE"},
      {"tpm pcr 8 u32:0x100000000", "error here: u32:0x100000000 does not fit 32 bits"},
      {"tpm pcr 8 u32:ten", "error here: u32:ten is not a number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const ToolRun run = Check(dir, c.line + "\n", "");
    // A refused line is printed and not raised, so the script still ends with status 0.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("tpm False"), std::string::npos) << "only a bare tpm line asks for a TPM";
  }
}

}  // namespace
