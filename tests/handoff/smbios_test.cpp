// The SMBIOS scan (installed memory, system UUID), malformed structure tables and the
// board-identifier rewrite.
#include "machine/smbios.h"

#include "machine/platform.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;
using simfw::SmbiosBuilder;

class SmbiosTest : public SimTest {
 protected:
  static Bytes Uuid(uint8_t first) {
    Bytes u(16);
    for (int i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(first + i);
    return u;
  }
  static Bytes SystemUuid() {
    Bytes out(16);
    GetSystemUuid(out.data());
    return out;
  }
};

TEST_F(SmbiosTest, InstalledMemoryAddsUpTheMemoryDevices) {
  struct Case {
    std::vector<uint16_t> sizes;
    uint64_t bytes;
  } cases[] = {
      {{4096, 4096, 0}, 8ull << 30},  // two modules and an empty slot
      {{0xFFFF}, 0},                  // size unknown
      {{0x8200}, 512ull << 10},       // bit 15: kilobytes
      {{0x7FFF, 0x8001}, (0x7FFFull << 20) + 1024},
      {{}, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SmbiosBuilder b;
    b.System(Uuid(1));
    for (uint16_t size : c.sizes) b.MemoryDevice(size);
    simfw::InstallSmbios(b.EndOfTable().table);
    EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
    EXPECT_EQ(GetInstalledMemorySize(), c.bytes) << c.sizes.size() << " devices";
  }
}

TEST_F(SmbiosTest, SystemUuidIsTakenUnlessAllZero) {
  simfw::InstallSmbios(SmbiosBuilder().System(Uuid(0x10)).System(Bytes(16, 0)).EndOfTable().table);
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  EXPECT_EQ(SystemUuid(), Uuid(0x10)) << "a later all-zero UUID does not replace it";

  simfw::Reset();
  simfw::InstallSmbios(SmbiosBuilder().System(Bytes(16, 0)).EndOfTable().table);
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  EXPECT_EQ(SystemUuid(), Bytes(16, 0));
}

TEST_F(SmbiosTest, EveryTableOfTheConfigurationTableIsScannedUntilABadAnchor) {
  simfw::InstallSmbios(SmbiosBuilder().MemoryDevice(1024).table);
  simfw::InstallSmbios(SmbiosBuilder().MemoryDevice(2048).table);
  Bytes bad = simfw::SmbiosEntryPoint(simfw::AddressOf(simfw::Place(SmbiosBuilder().MemoryDevice(4096).table)), 32);
  bad[3] = 'X';
  simfw::AddConfigurationTable(EFI_SMBIOS_TABLE_GUID, simfw::Place(bad));
  simfw::InstallSmbios(SmbiosBuilder().MemoryDevice(8192).table);  // after the bad one: never reached
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  EXPECT_EQ(GetInstalledMemorySize(), 3072ull << 20);
}

// Structures shorter than the minimum of their type end the walk of their table.
TEST_F(SmbiosTest, ShortStructuresEndTheWalk) {
  struct Case {
    const char *what;
    uint8_t type;
    size_t formatted;  // bytes after the 4-byte header
  } cases[] = {
      {"memory device of 27 bytes", 17, 23},
      {"system record of 26 bytes", 1, 22},
      {"formatted length below the header", 17, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SmbiosBuilder b;
    b.MemoryDevice(1024);
    b.Structure(c.type, Bytes(c.formatted, 0x11));
    if (c.formatted == 0) b.table[b.table.size() - 2 - 4 + 1] = 3;  // a length field of 3
    b.MemoryDevice(2048).System(Uuid(1));
    simfw::InstallSmbios(b.table);
    EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
    EXPECT_EQ(GetInstalledMemorySize(), 1024ull << 20) << c.what;
    EXPECT_EQ(SystemUuid(), Bytes(16, 0)) << c.what;
  }
}

// The table's length is the end: a structure whose formatted area or string set runs
// past it is not read there, whatever follows in memory.
TEST_F(SmbiosTest, TableLengthBoundsTheWalk) {
  const Bytes whole = SmbiosBuilder().MemoryDevice(1024).MemoryDevice(2048).table;
  const size_t first = 28 + 2;
  struct Case {
    size_t length;
    uint64_t bytes;
  } cases[] = {
      {whole.size(), 3072ull << 20},
      {whole.size() - 1, 3072ull << 20},  // the last string set cut: its area is still whole
      {first + 27, 1024ull << 20},        // the second device's formatted area runs past the end
      {first + 3, 1024ull << 20},         // less than a header left
      {first - 1, 1024ull << 20},         // the first string set cut
      {27, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    // The whole table is in memory; only the entry point's length says where it ends.
    auto *placed = static_cast<uint8_t *>(simfw::Place(whole));
    simfw::AddConfigurationTable(EFI_SMBIOS_TABLE_GUID,
                                 simfw::Place(simfw::SmbiosEntryPoint(simfw::AddressOf(placed), c.length)));
    EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
    EXPECT_EQ(GetInstalledMemorySize(), c.bytes) << "length " << c.length;
  }
}

TEST_F(SmbiosTest, StringSetsAreSkippedWhateverTheyHold) {
  SmbiosBuilder b;
  b.Structure(0, Bytes(14, 0), {"Vendor", "1.0", "01/01/2026"});  // firmware information
  b.Structure(3, Bytes(17, 0), {std::string(200, 'x')});
  b.MemoryDevice(512);
  simfw::InstallSmbios(b.EndOfTable().table);
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  EXPECT_EQ(GetInstalledMemorySize(), 512ull << 20);
}

std::string StringsOf(const uint8_t *table, size_t length) {
  return std::string(reinterpret_cast<const char *>(table), length);
}

// The rewrite writes exactly the 12 identifier bytes over a long enough product string
// and nothing else; anything it cannot do safely leaves the table as it was.
TEST_F(SmbiosTest, BoardIdentifierRewrite) {
  struct Case {
    const char *what;
    std::vector<std::string> strings;
    uint8_t productNumber;
    bool rewritten;
    std::string product;  // the product string afterwards
  } cases[] = {
      {"longer product keeps its tail", {"Maker", "Board-1234-5678-X"}, 2, true, "Zod-U42D88O8678-X"},
      {"exactly twelve characters", {"Maker", "ABCDEFGHIJKL"}, 2, true, "Zod-U42D88O8"},
      {"eleven characters", {"Maker", "ABCDEFGHIJK"}, 2, false, "ABCDEFGHIJK"},
      {"product is the first string", {"BoardProduct-XYZ"}, 1, true, "Zod-U42D88O8-XYZ"},
      {"string set ends before the product", {"Maker"}, 2, false, ""},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SmbiosBuilder b;
    b.System(Uuid(1));
    Bytes board(13, 0);
    board[1] = c.productNumber;
    b.Structure(2, board, c.strings).MemoryDevice(16).EndOfTable();
    uint8_t *table = simfw::InstallSmbios(b.table);
    const Bytes before(table, table + b.table.size());
    const void *entryPoint = simfw::SystemTable()->ConfigurationTable[0].VendorTable;
    EXPECT_EQ(SmbiosRewriteBoardId(entryPoint), c.rewritten) << c.what;
    Bytes expected = before;
    if (c.rewritten) {
      const std::string text = StringsOf(before.data(), before.size());
      const size_t at = text.find(c.strings[c.productNumber - 1]);
      std::memcpy(&expected[at], "Zod-U42D88O8", 12);
      EXPECT_NE(StringsOf(table, b.table.size()).find(c.product + '\0'), std::string::npos) << c.what;
    }
    EXPECT_EQ(Bytes(table, table + b.table.size()), expected) << c.what;
  }
}

TEST_F(SmbiosTest, RewriteTakesTheFirstBoardWithAProductNumber) {
  SmbiosBuilder b;
  Bytes noProduct(13, 0);
  noProduct[0] = 1;
  b.Structure(2, noProduct, {"First-Board-Product"});
  b.BaseBoard("Maker", "Second-Board-Product");
  b.BaseBoard("Maker", "Third-Board-Product");
  uint8_t *table = simfw::InstallSmbios(b.EndOfTable().table);
  ASSERT_TRUE(SmbiosRewriteBoardId(simfw::SystemTable()->ConfigurationTable[0].VendorTable));
  const std::string text = StringsOf(table, b.table.size());
  EXPECT_NE(text.find("First-Board-Product"), std::string::npos);
  EXPECT_NE(text.find("Zod-U42D88O8-Product"), std::string::npos);
  EXPECT_NE(text.find("Third-Board-Product"), std::string::npos);
}

TEST_F(SmbiosTest, RewriteStaysInsideATableThatEndsInTheProductString) {
  SmbiosBuilder b;
  b.BaseBoard("Maker", "Product-Name-Long");
  Bytes bytes = b.table;
  const size_t cut = bytes.size() - 6;  // inside the product string, before its NUL
  auto *placed = static_cast<uint8_t *>(simfw::Place(bytes));
  void *entryPoint = simfw::Place(simfw::SmbiosEntryPoint(simfw::AddressOf(placed), cut));
  EXPECT_FALSE(SmbiosRewriteBoardId(entryPoint));
  EXPECT_EQ(Bytes(placed, placed + bytes.size()), bytes);

  Bytes shortBoard = SmbiosBuilder().Structure(2, Bytes(12, 2), {"Maker", "Product-Name-Long"}).table;
  placed = static_cast<uint8_t *>(simfw::Place(shortBoard));
  entryPoint = simfw::Place(simfw::SmbiosEntryPoint(simfw::AddressOf(placed), shortBoard.size()));
  EXPECT_FALSE(SmbiosRewriteBoardId(entryPoint)) << "a base board of 16 bytes ends the walk";
  EXPECT_EQ(Bytes(placed, placed + shortBoard.size()), shortBoard);
}

}  // namespace
