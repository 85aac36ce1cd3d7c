// bootsim's readers against the programs that wrote their input: GPT disks made by the
// scenarios' mkdisk.py and read back by sgdisk, FAT volumes made by mkfs.fat and mtools,
// and OVMF's own variable-store file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "tests/loader/macho_fixture.h"
#include "tests/simfw/simfw.h"
#include "tools/bootsim/disk_image.h"
#include "tools/bootsim/nvram.h"

namespace {

using bootsim::Bytes;
using machotest::ReadFile;
using machotest::WriteFile;

// Runs a shell command and returns its standard output. The exit status is dropped and a failed
// start gives an empty string, so a missing tool shows up as a mismatch in the caller's
// comparison.
std::string Output(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Returns the rest of the line behind the first occurrence of label, or an empty string when the
// label is absent. On a last line without a newline, end is npos and substr cuts the oversized
// count at the end of the text.
std::string After(const std::string &text, const std::string &label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size(), end = text.find('\n', start);
  return text.substr(start, end - start);
}

// Copies the 16 on-disk bytes over an EFI_GUID, so on a little-endian host Data1 to Data3 come out
// as GPT stores them, and formats that the way sgdisk prints it.
std::string GuidOfBytes(const uint8_t bytes[16]) {
  EFI_GUID g;
  std::memcpy(&g, bytes, 16);
  return bootsim::GuidText(g);
}

// The image is made once, then read twice: by ReadGpt and by sgdisk. Fields are compared as text,
// because sgdisk's printed report is the reference.
TEST(BootsimGpt, ReadsWhatSgdiskReadsFromAHarnessDisk) {
  machotest::ScratchDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_EQ(std::system(("python3 " + std::string(DIDA_SOURCE_DIR) + "/e2e/lib/mkdisk.py " + image +
                         " --partition esp:8 --partition vault:1:raw --partition boot:4:data >/dev/null")
                            .c_str()),
            0);
  bootsim::GptTable table;
  std::string error;
  ASSERT_TRUE(bootsim::ReadGpt(ReadFile(image), &table, &error)) << error;
  ASSERT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(GuidOfBytes(table.diskGuid), After(Output("sgdisk -p " + image), "Disk identifier (GUID): "));
  for (const bootsim::GptEntry &e : table.entries) {
    SCOPED_TRACE(e.number);
    const std::string info = Output("sgdisk -i " + std::to_string(e.number) + " " + image);
    EXPECT_EQ(GuidOfBytes(e.uniqueGuid), After(info, "Partition unique GUID: "));
    // sgdisk prints the type's name after the GUID, so just the 36 characters of the GUID text are
    // taken.
    EXPECT_EQ(After(info, "Partition GUID code: ").substr(0, 36), GuidOfBytes(e.typeGuid));
    // sgdisk follows the sector number with its position in larger units, so as many characters
    // are compared as the number has digits.
    EXPECT_EQ(std::to_string(e.firstLba), After(info, "First sector: ").substr(0, std::to_string(e.firstLba).size()));
    EXPECT_EQ(std::to_string(e.lastLba), After(info, "Last sector: ").substr(0, std::to_string(e.lastLba).size()));
    EXPECT_EQ("'" + simfw::Narrow(e.name) + "'", After(info, "Partition name: "));
  }
  // IsFatVolume takes a byte offset, hence the LBA times 512: sector 2048 would be byte 1048576.
  // The entries are in the order given to mkdisk.py, so entry 0 is the esp and entry 1 the raw
  // partition.
  EXPECT_TRUE(bootsim::IsFatVolume(ReadFile(image), table.entries[0].firstLba * 512));
  EXPECT_FALSE(bootsim::IsFatVolume(ReadFile(image), table.entries[1].firstLba * 512)) << "the raw partition";
}

// A damaged table is refused before anything it sizes is read.
TEST(BootsimGpt, RefusesDamagedTables) {
  simfw::Reset();
  simfw::SimDisk &disk = simfw::AddDisk(simfw::DevicePathBuilder().Pci(0, 1).End(), 4096);
  // One partition from block 64 to 1000 on a disk of 4096 blocks. The damage cases below are
  // chosen against these numbers.
  simfw::GptPartition p{};
  p.typeGuid[0] = 1;
  p.uniqueGuid[0] = 2;
  p.firstLba = 64;
  p.lastLba = 1000;
  disk.AddPartition(p);
  const Bytes good = disk.bytes;
  bootsim::GptTable table;
  std::string error;
  ASSERT_TRUE(bootsim::ReadGpt(good, &table, &error)) << error;
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].lastLba, 1000u);

  // Stores the low n bytes of v, lowest first, as GPT does: 600 in four bytes becomes 58 02 00 00.
  auto putLe = [](Bytes &b, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Rewrites the header's CRC so that only the field under test is wrong.
  auto resealHeader = [&](Bytes &b) {
    // The header starts at byte 512 and its CRC field at offset 16. The CRC is defined over the
    // header with that field zero, so it must be cleared before the 92 bytes are summed.
    putLe(b, 512 + 16, 0, 4);
    putLe(b, 512 + 16, simfw::Crc32(b.data() + 512, 92), 4);
  };
  // The order matters: the CRC of the entry array lies at header offset 88, inside the 92 bytes
  // the header's own CRC covers, so the header is resealed last.
  auto resealEntries = [&](Bytes &b) {
    putLe(b, 512 + 88, simfw::Crc32(b.data() + 1024, 128 * 128), 4);
    resealHeader(b);
  };
  struct Case {
    const char *what;
    std::function<void(Bytes &)> spoil;
    const char *message;
  };
  // Each message names the check that must refuse the table. Where a case reseals, the CRCs are
  // right again and the refusal has to come from the field itself; the two CRC cases leave theirs
  // stale on purpose.
  const Case cases[] = {
      {"signature", [](Bytes &b) { b[512] = 'X'; }, "no GPT header"},
      {"header CRC", [](Bytes &b) { b[512 + 40] ^= 1; }, "header's CRC"},
      {"header size",
       [&](Bytes &b) {
         // 600 is more than the 512-byte block. The seal still covers 92 bytes, so the size has to
         // be refused before a CRC over 600 bytes is compared, or the message would be about the
         // CRC.
         putLe(b, 512 + 12, 600, 4);
         resealHeader(b);
       },
       "header size"},
      {"entry array past the disk",
       [&](Bytes &b) {
         // 128 entries of 128 bytes take 32 blocks, but from block 4090 only 6 are left of the
         // 4096.
         putLe(b, 512 + 72, 4090, 8);
         resealHeader(b);
       },
       "does not fit"},
      {"entry count",
       [&](Bytes &b) {
         // The count times 128 bytes needs more than 32 bits, so the size of the array has to be
         // worked out in a wider type.
         putLe(b, 512 + 80, 0xFFFFFFFF, 4);
         resealHeader(b);
       },
       "does not fit"},
      {"entry size",
       [&](Bytes &b) {
         // 2^31 bytes times 128 entries is 2^38, which is 0 when cut to 32 bits: a narrow product
         // would look as if it fitted.
         putLe(b, 512 + 84, 1u << 31, 4);
         resealHeader(b);
       },
       "does not fit"},
      {"entries CRC", [](Bytes &b) { b[1024 + 40] ^= 1; }, "entry array's CRC"},
      {"partition past the disk",
       [&](Bytes &b) {
         // Offset 40 of an entry is its last block; 5000 lies beyond the 4096 blocks. Both CRCs
         // are renewed, so the range check is what is reached.
         putLe(b, 1024 + 40, 5000, 8);
         resealEntries(b);
       },
       "outside the disk"},
      {"partition ends before it starts",
       [&](Bytes &b) {
         // The last block becomes 10 while the first stays 64, so a length computed from them
         // would wrap below zero.
         putLe(b, 1024 + 40, 10, 8);
         resealEntries(b);
       },
       "outside the disk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh copy of the good disk, so damage does not add up.
    Bytes bytes = good;
    c.spoil(bytes);
    // Cleared so that a message left by the previous case cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(bootsim::ReadGpt(bytes, &table, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  EXPECT_FALSE(bootsim::ReadGpt(Bytes(1000, 0), &table, &error)) << "not whole blocks";
}

// The arguments for one mkfs.fat run: the FAT's entry width, the volume's size in MiB and the
// cluster size in sectors. They must agree, because the number of clusters is what makes a volume
// FAT12, FAT16 or FAT32.
struct FatKind {
  int bits;
  int mib;
  int sectorsPerCluster;
};
class BootsimFat : public testing::TestWithParam<FatKind> {};

// mkfs.fat formats, mcopy fills (times given in the zone with leap seconds, as mkdisk.py
// does), and the reader must find every name, byte and time that was put in.
TEST_P(BootsimFat, ReadsWhatMtoolsWrote) {
  machotest::ScratchDir dir;
  const std::string image = dir.File("fat.img");
  const std::string env = "MTOOLS_SKIP_CHECK=1 TZ=right/UTC ";
  // With -C mkfs.fat creates the file itself and takes its size in blocks of 1024 bytes, so 4 MiB
  // is passed as 4096.
  ASSERT_EQ(std::system(("mkfs.fat -C -F " + std::to_string(GetParam().bits) + " -s " +
                         std::to_string(GetParam().sectorsPerCluster) + " " + image + " " +
                         std::to_string(GetParam().mib * 1024) + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // 70000 bytes span many clusters, 35 of 2 KiB or 137 of 512 bytes, so the reader has to follow a
  // chain.
  Bytes big(70000);
  // i * 7 alone repeats every 256 bytes and would make the sectors alike; i >> 9 shifts the
  // pattern from one 512-byte sector to the next, so swapped clusters are noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  struct File {
    std::string host, volume, time;
    Bytes data;
  };
  // The set covers nested folders, a long name with spaces, a plain 8.3 name, a lower-case name
  // and an empty file, which has no data to chain. The seconds are even because FAT stores them in
  // steps of two: the leap second 60 is kept as 30.
  const File files[] = {
      {"big", "System/Library/Kernels/kernel", "2016-12-31T23:59:60", big},
      {"long", "System/Library/Preferences/A rather long name.plist", "2017-01-01T00:00:00", {'x', 'y'}},
      {"short", "UPPER.TXT", "2020-02-29T12:34:56", {'1'}},
      {"lower", "lower.txt", "1980-01-01T00:00:00", {}},
  };
  // mmd creates one level at a time, so parents are listed before their children; mcopy needs them
  // in place.
  ASSERT_EQ(std::system(("mmd -i " + image +
                         " ::/System ::/System/Library ::/System/Library/Kernels "
                         "::/System/Library/Preferences")
                            .c_str()),
            0);
  for (const File &f : files) {
    WriteFile(dir.File(f.host), f.data);
    // touch and mcopy -m run under the same zone: touch sets the host file's time and -m carries
    // it into the volume instead of the time of the copy.
    ASSERT_EQ(std::system((env + "touch -d " + f.time + " " + dir.File(f.host) + " && " + env + "mcopy -m -i " + image +
                           " " + dir.File(f.host) + " '::/" + f.volume + "'")
                              .c_str()),
              0)
        << f.volume;
  }
  const Bytes volume = ReadFile(image);
  std::vector<bootsim::HostFile> read;
  std::string error;
  ASSERT_TRUE(bootsim::ReadFatVolume(volume.data(), volume.size(), &read, &error)) << error;
  std::map<std::string, const bootsim::HostFile *> byPath;
  // The map points into read, so read must not grow or move while byPath is in use.
  for (const auto &f : read) byPath[f.path] = &f;
  // count comes first, as operator[] would insert a null pointer for a missing path and the member
  // access would then fail.
  EXPECT_TRUE(byPath.count("System\\Library\\Kernels") && byPath["System\\Library\\Kernels"]->folder);
  for (const File &f : files) {
    std::string path = f.volume;
    // The reader reports paths with backslashes, while mtools was given slashes.
    for (char &c : path) c = c == '/' ? '\\' : c;
    SCOPED_TRACE(path);
    ASSERT_TRUE(byPath.count(path));
    const bootsim::HostFile &got = *byPath[path];
    EXPECT_FALSE(got.folder);
    EXPECT_EQ(got.data, f.data);
    char text[32];
    // Formatted from the raw fields and not through a time conversion, so that second 60 stays 60
    // and does not roll into the next minute.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", got.modified.Year, got.modified.Month,
                  got.modified.Day, got.modified.Hour, got.modified.Minute, got.modified.Second);
    EXPECT_EQ(text, f.time);
  }
}

// Clusters are 2 KiB, 512 and 512 bytes. 4 MiB then gives about 2000 clusters, under FAT12's limit
// of 4085; 16 MiB about 32000, in FAT16's range; 40 MiB about 80000, above the 65525 where FAT32
// begins.
INSTANTIATE_TEST_SUITE_P(Kinds, BootsimFat, testing::Values(FatKind{12, 4, 4}, FatKind{16, 16, 1}, FatKind{32, 40, 1}),
                         [](const auto &info) { return "Fat" + std::to_string(info.param.bits); });

// A damaged volume is refused: a loop in the chain, a cluster past the end, a size larger
// than the chain, a geometry larger than the partition.
TEST(BootsimFatDamage, IsRefusedWithoutReadingOutside) {
  machotest::ScratchDir dir;
  const std::string image = dir.File("fat.img");
  ASSERT_EQ(std::system(("mkfs.fat -C -F 16 -s 1 " + image + " 16384 >/dev/null 2>&1").c_str()), 0);
  // 3000 bytes need six clusters of 512, so the file has a chain that can be cut short.
  WriteFile(dir.File("f"), Bytes(3000, 0xAB));
  ASSERT_EQ(std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + dir.File("f") + " ::/F.BIN && " +
                         "MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::/D")
                            .c_str()),
            0);
  const Bytes good = ReadFile(image);
  auto le16 = [&](size_t at) { return size_t(good[at] | good[at + 1] << 8); };
  // Fields of the FAT boot sector: bytes per sector at 11, reserved sectors at 14, sectors per FAT
  // at 22 and root entries at 17.
  const size_t bps = le16(11), reserved = le16(14), fatSectors = le16(22), rootEntries = le16(17);
  // On FAT16 the reserved sectors come first, then two copies of the FAT, then a root directory of
  // fixed size.
  const size_t fat = reserved * bps, rootStart = fat + 2 * fatSectors * bps;
  // Looks through the 32-byte root entries for an 11-byte name, padded with blanks and without its
  // dot. Offset 0 serves as "not found", since that is the boot sector and cannot hold an entry.
  auto entryOf = [&](const char *shortName) {
    for (size_t e = rootStart; e < rootStart + 32 * rootEntries; e += 32)
      if (std::memcmp(&good[e], shortName, 11) == 0) return e;
    return size_t(0);
  };
  const size_t root = entryOf("F       BIN"), folder = entryOf("D          ");
  ASSERT_NE(root, 0u);
  ASSERT_NE(folder, 0u);
  const size_t firstCluster = le16(root + 26), folderCluster = le16(folder + 26);
  // Data clusters are numbered from 2; a smaller number would mean that the file has no data and
  // the cases below would spoil the wrong bytes.
  ASSERT_GE(firstCluster, 2u);
  struct Case {
    const char *what;
    std::function<void(Bytes &)> spoil;
  };
  // A FAT16 chain entry is two bytes at fat + 2 * cluster. 0xFFFF there ends the file after 512 of
  // its 3000 bytes; first cluster 0xFFF0 is 65520 in a volume with fewer than 32768; 0x7F as the
  // top byte makes the size about 2 GiB. Zeroing the 16-bit sector count selects the 32-bit one,
  // set to 0x01000000 sectors, which is 8 GiB.
  const Case cases[] = {
      {"a folder's chain loops",
       [&](Bytes &b) {
         // The folder's cluster names itself as the next one, so a walk that does not count its
         // steps would not end.
         b[fat + 2 * folderCluster] = uint8_t(folderCluster),
                     b[fat + 2 * folderCluster + 1] = uint8_t(folderCluster >> 8);
       }},
      {"chain ends early", [&](Bytes &b) { b[fat + 2 * firstCluster] = 0xFF, b[fat + 2 * firstCluster + 1] = 0xFF; }},
      {"first cluster past the end", [&](Bytes &b) { b[root + 26] = 0xF0, b[root + 27] = 0xFF; }},
      {"size larger than the volume", [&](Bytes &b) { b[root + 31] = 0x7F; }},
      {"geometry larger than the partition",
       [](Bytes &b) { b[19] = 0, b[20] = 0, b[32] = 0, b[33] = 0, b[34] = 0, b[35] = 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = good;
    c.spoil(bytes);
    std::vector<bootsim::HostFile> files;
    std::string error;
    EXPECT_FALSE(bootsim::ReadFatVolume(bytes.data(), bytes.size(), &files, &error));
    EXPECT_FALSE(error.empty());
  }
  std::vector<bootsim::HostFile> files;
  std::string error;
  // The undamaged image has to be accepted, which ties the refusals above to the damage.
  EXPECT_TRUE(bootsim::ReadFatVolume(good.data(), good.size(), &files, &error)) << error;
}

// A line is a GUID in either case, a name, attributes in hexadecimal, a type and the value, with
// an optional leading "var". Comments and empty lines are skipped, a CR before the newline is
// dropped, and blanks inside the value are kept.
TEST(BootsimNvramText, ReadsTheShimsVarLines) {
  std::vector<bootsim::Variable> vars;
  std::string error;
  ASSERT_TRUE(
      bootsim::ParseVariableText("# a comment\n"
                                 "\n"
                                 "var 7C436110-AB2A-4BBB-A880-FE41995C9F82 boot-args 7 text -v  slide=3\r\n"
                                 "8BE4DF61-93CA-11D2-AA0D-00E098032B8C Lang 6 utf16 en\n"
                                 "7c436110-ab2a-4bbb-a880-fe41995c9f82 blob 0 hex 00FFa5\n",
                                 &vars, &error))
      << error;
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(bootsim::GuidText(vars[0].guid), "7C436110-AB2A-4BBB-A880-FE41995C9F82");
  // The bytes as stored: Data1 to Data3 little-endian, then Data4 in order.
  const uint8_t guidBytes[16] = {0x10, 0x61, 0x43, 0x7C, 0x2A, 0xAB, 0xBB, 0x4B,
                                 0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82};
  EXPECT_EQ(std::memcmp(&vars[0].guid, guidBytes, 16), 0);
  EXPECT_EQ(vars[0].name, u"boot-args");
  EXPECT_EQ(vars[0].attributes, 7u);
  EXPECT_EQ(std::string(vars[0].data.begin(), vars[0].data.end()), "-v  slide=3") << "the rest of the line, as is";
  // Two bytes for each character, low byte first, with no terminator added.
  EXPECT_EQ(vars[1].data, (Bytes{'e', 0, 'n', 0}));
  EXPECT_EQ(vars[2].data, (Bytes{0x00, 0xFF, 0xA5}));

  // Each line breaks one rule: the second GUID is a digit short, 123456789 has nine digits where
  // 32 bits hold eight, "0" is half a byte, "AA" lacks its padding, and \xC3 starts a UTF-8
  // sequence that does not go on.
  const struct {
    const char *line, *message;
  } bad[] = {
      {"boot-args 7 text x", "line 1: not a GUID"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F8 n 7 text x", "not a GUID"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7g text x", "ATTRIBUTES in hexadecimal"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 123456789 text x", "ATTRIBUTES in hexadecimal"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7 hex 0", "not valid hex"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7 hex 0g", "not valid hex"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7 text ", "may not be empty"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7 base64 AA", "not valid base64"},
      {"7C436110-AB2A-4BBB-A880-FE41995C9F82 n 7 utf16 \xC3", "not valid utf16"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.line);
    error.clear();
    EXPECT_FALSE(bootsim::ParseVariableText(c.line, &vars, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A store laid out as the firmware keeps one: a firmware volume whose header checksums to
// zero, the variable-store header, then variables at 4-byte alignment.
struct StoreBuilder {
  // Filled with 0xFF like erased flash, so the space behind the last variable holds no start mark.
  Bytes file = Bytes(0x10000, 0xFF);
  // Where the next variable goes: behind the 0x48-byte volume header and the 28-byte store header,
  // at 100, which is already a multiple of 4.
  size_t at = 0x48 + 28;
  bool authenticated;
  explicit StoreBuilder(bool auth) : authenticated(auth) {
    auto put = [&](size_t o, uint64_t v, size_t n) {
      for (size_t i = 0; i < n; ++i) file[o + i] = uint8_t(v >> (8 * i));
    };
    std::fill(file.begin(), file.begin() + 0x48, 0);
    put(32, file.size(), 8);
    std::memcpy(&file[40], "_FVH", 4);
    put(44, 0x4FEFF, 4);
    put(48, 0x48, 2);
    put(55, 2, 1);
    // 16 blocks of 4096 bytes make up the 0x10000 of the file; the terminator is the eight zero
    // bytes left by the fill above.
    put(56, 0x10, 4);  // one block map entry and its terminator
    put(60, file.size() / 0x10, 4);
    // Summed last, over the finished header with its checksum field still zero. Storing 0x10000
    // minus the sum makes the 16-bit total zero: a sum of 0x1234 stores 0xEDCC.
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x48; i += 2) sum = uint16_t(sum + (file[i] | file[i + 1] << 8));
    put(50, uint16_t(0x10000 - sum), 2);
    const uint8_t authGuid[16] = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43,
                                  0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92};
    const uint8_t plainGuid[16] = {0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41,
                                   0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
    // This GUID tells the reader which variable header follows, so it must agree with the layout
    // Add chooses from authenticated.
    std::memcpy(&file[0x48], auth ? authGuid : plainGuid, 16);
    // The store's size counts from its own header, not from the start of the file.
    put(0x48 + 16, file.size() - 0x48, 4);
    put(0x48 + 20, 0x5A, 1);
    put(0x48 + 21, 0xFE, 1);
    std::fill(file.begin() + 0x48 + 22, file.begin() + 0x48 + 28, 0);
  }
  // Appends one variable as header, name and data, then moves at to the next slot, so the order of
  // the calls is the order in the store.
  void Add(const std::u16string &name, uint8_t state, uint32_t attributes, const Bytes &data) {
    // The authenticated header has 28 more bytes between the attributes and the sizes, which moves
    // the name size from 8 to 36 and the end of the header from 32 to 60.
    const size_t header = authenticated ? 60 : 32, nameAt = authenticated ? 36 : 8;
    // The space was 0xFF, so header fields not set below would otherwise read as all ones.
    std::fill(file.begin() + at, file.begin() + at + header, 0);
    file[at] = 0xAA, file[at + 1] = 0x55, file[at + 2] = state;
    std::memcpy(&file[at + 4], &attributes, 4);
    // The size is in bytes and counts the terminator: "after" takes 2 * 6 = 12.
    const uint32_t nameSize = uint32_t(2 * (name.size() + 1)), dataSize = uint32_t(data.size());
    std::memcpy(&file[at + nameAt], &nameSize, 4);
    std::memcpy(&file[at + nameAt + 4], &dataSize, 4);
    const uint8_t vendor[16] = {0x10, 0x61, 0x43, 0x7C, 0x2A, 0xAB, 0xBB, 0x4B,
                                0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82};
    std::memcpy(&file[at + nameAt + 8], vendor, 16);
    // Runs one past the name to write its terminating zero.
    for (size_t i = 0; i <= name.size(); ++i) {
      const char16_t unit = i < name.size() ? name[i] : 0;
      file[at + header + 2 * i] = uint8_t(unit), file[at + header + 2 * i + 1] = uint8_t(unit >> 8);
    }
    std::copy(data.begin(), data.end(), file.begin() + at + header + nameSize);
    // Rounds up to a multiple of 4. In the plain layout "odd" starts at 212 and ends at 255, after
    // 32 + 8 + 3 bytes, so the next variable starts at 256.
    at = (at + header + nameSize + dataSize + 3) & ~size_t(3);
  }
};

TEST(BootsimVariableStore, ReadsOvmfsOwnFileAndTheAddedVariables) {
  std::vector<bootsim::Variable> vars;
  std::string error;
  // OVMF's variable file as shipped: a valid, empty store.
  EXPECT_TRUE(bootsim::ParseVariableStore(ReadFile("/usr/share/OVMF/OVMF32_VARS_4M.fd"), &vars, &error)) << error;
  EXPECT_TRUE(vars.empty());

  for (bool authenticated : {true, false}) {
    SCOPED_TRACE(authenticated ? "authenticated" : "plain");
    StoreBuilder store(authenticated);
    store.Add(u"boot-args", 0x3C, 7, {'o', 'l', 'd'});  // deleted (added, then marked deleted)
    store.Add(u"boot-args", 0x3F, 7, {'-', 'v', ' ', 'x'});
    store.Add(u"odd", 0x3F, 6, {1, 2, 3});  // the next one starts after padding
    store.Add(u"after", 0x3F, 3, {9});
    ASSERT_TRUE(bootsim::ParseVariableStore(store.file, &vars, &error)) << error;
    // Four were added and three come back: the deleted boot-args is passed over and its "old" does
    // not replace the live value.
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0].name, u"boot-args");
    EXPECT_EQ(vars[0].data, (Bytes{'-', 'v', ' ', 'x'}));
    EXPECT_EQ(vars[0].attributes, 7u);
    EXPECT_EQ(bootsim::GuidText(vars[0].guid), "7C436110-AB2A-4BBB-A880-FE41995C9F82");
    EXPECT_EQ(vars[2].name, u"after");
    EXPECT_EQ(vars[2].data, Bytes{9});

    Bytes spoiled = store.file;
    // Byte 50 belongs to the header's checksum, so flipping one bit leaves a sum that is not zero.
    spoiled[50] ^= 1;
    EXPECT_FALSE(bootsim::ParseVariableStore(spoiled, &vars, &error));
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
    spoiled = store.file;
    // The data size follows the name size, at 36 + 4 or 8 + 4. This is the deleted variable's
    // header: its sizes still have to be checked, as they lead to the next one.
    const size_t sizeAt = 0x48 + 28 + (authenticated ? 40 : 12);
    spoiled[sizeAt + 3] = 0x7F;  // the first variable's data size runs past the store
    EXPECT_FALSE(bootsim::ParseVariableStore(spoiled, &vars, &error));
    EXPECT_NE(error.find("runs past the store"), std::string::npos) << error;
  }
  // 100 zero bytes are long enough to look for the signature at offset 40 but do not contain it.
  EXPECT_FALSE(bootsim::ParseVariableStore(Bytes(100, 0), &vars, &error));
  EXPECT_NE(error.find("_FVH"), std::string::npos);
}

}  // namespace
