// ACPI lookup through the configuration table, the FACS signature, MCFG and malformed tables.
#include "machine/acpi.h"

#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;
using simfw::AddressOf;
using simfw::Place;

class AcpiTest : public SimTest {};

// The oemRevision is the marker's identity: tables that share a signature can only be told apart
// by it, so each test gives its markers different numbers and reads back which one the lookup
// returned.
void *Marker(const std::string &signature, uint32_t oemRevision) {
  return Place(simfw::AcpiTable(signature, 1, {}, "MARK", oemRevision));
}
// A lookup that found nothing counts as 0, so hits and misses fit one comparison. This works only
// while no marker or DSDT in these tests uses revision 0.
uint32_t OemRevisionOf(const AcpiTableHeader *t) { return t ? t->oemRevision : 0; }

// The two readers report a missing table differently: EFI_UNSUPPORTED for the machine signature,
// EFI_NOT_FOUND for the PCI configuration space.
TEST_F(AcpiTest, NoRootPointerFindsNothing) {
  EXPECT_EQ(FindAcpiTable("FACP"), nullptr);
  UINT32 signature = 0;
  EXPECT_EQ(GetMachineSignature(&signature), EFI_UNSUPPORTED);
  UINT64 base = 0;
  EXPECT_EQ(GetPciConfigSpace(&base, nullptr, nullptr), EFI_NOT_FOUND);
}

// Revision 0 reads the RSDT, 2 and later the XSDT, 1 nothing. The two lists name
// different tables of the same signature, so the result shows which one was read.
TEST_F(AcpiTest, RootPointerRevisionChoosesRsdtOrXsdt) {
  struct Case {
    uint8_t revision;
    uint32_t expected;
  } cases[] = {{0, 100}, {1, 0}, {2, 200}, {3, 200}};
  for (const Case &c : cases) {
    simfw::Reset();
    // The root pointer holds the RSDT's address in 32 bits and the XSDT's in 64, hence the two
    // types.
    const uint32_t rsdt = AddressOf(Place(simfw::AcpiRsdt({AddressOf(Marker("TEST", 100))})));
    const uint64_t xsdt = AddressOf(Place(simfw::AcpiXsdt({AddressOf(Marker("TEST", 200))})));
    // Every revision, 0 included, is registered under the 2.0 GUID, so only the revision byte can
    // explain which list was read.
    simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, Place(simfw::AcpiRootPointer(c.revision, rsdt, xsdt)));
    EXPECT_EQ(OemRevisionOf(FindAcpiTable("TEST")), c.expected) << "revision " << int(c.revision);
  }
}

// The search for TEST passes over APIC and stops at marker 2, never reaching 3; the search for
// NONE runs off the end of the list and gives null.
TEST_F(AcpiTest, FirstMatchingEntryWinsAndOthersAreSkipped) {
  simfw::InstallAcpi({Marker("APIC", 1), Marker("TEST", 2), Marker("TEST", 3)});
  EXPECT_EQ(OemRevisionOf(FindAcpiTable("TEST")), 2u);
  EXPECT_EQ(OemRevisionOf(FindAcpiTable("APIC")), 1u);
  EXPECT_EQ(FindAcpiTable("NONE"), nullptr);
}

TEST_F(AcpiTest, Acpi20EntryTakesPrecedenceWhereverItStands) {
  // twentyFirst tells whether the 2.0 entry is added before the 1.0 one. Marker 20 must win both
  // times; a search that took the first ACPI entry of either kind would return 10 in the false
  // pass.
  for (bool twentyFirst : {false, true}) {
    simfw::Reset();
    // Each root pointer leads to one list only, the old one to an RSDT with marker 10 and the
    // current one to an XSDT with marker 20, so the number found names the entry that was used.
    void *old = Place(simfw::AcpiRootPointer(0, AddressOf(Place(simfw::AcpiRsdt({AddressOf(Marker("TEST", 10))}))), 0));
    void *current =
        Place(simfw::AcpiRootPointer(2, 0, AddressOf(Place(simfw::AcpiXsdt({AddressOf(Marker("TEST", 20))})))));
    if (twentyFirst) simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, current);
    simfw::AddConfigurationTable(EFI_ACPI_TABLE_GUID, old);
    if (!twentyFirst) simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, current);
    EXPECT_EQ(OemRevisionOf(FindAcpiTable("TEST")), 20u) << twentyFirst;
  }
  // The 2.0 entry is preferred but not required: with the 1.0 entry alone, the lookup still
  // succeeds.
  simfw::Reset();
  simfw::InstallAcpi({Marker("TEST", 30)}, 0);  // only the 1.0 entry
  EXPECT_EQ(OemRevisionOf(FindAcpiTable("TEST")), 30u);
}

// The root tables' own length bounds their entries: an entry beyond it is never read,
// and a length below the 36-byte header means no entries at all.
TEST_F(AcpiTest, RootTableLengthBoundsItsEntries) {
  // An RSDT entry takes 4 bytes after the 36-byte header and an XSDT entry 8, so 40 and 44 just
  // hold one entry while 39 and 43 cut it short. Lengths below 36 are tried because an unsigned
  // length minus 36 would wrap round to a huge entry count.
  struct Case {
    uint8_t revision;
    uint32_t length;
    bool found;
  } cases[] = {{0, 40, true}, {0, 39, false}, {0, 36, false}, {0, 35, false}, {0, 0, false},
               {2, 44, true}, {2, 43, false}, {2, 36, false}, {2, 20, false}, {2, 0, false}};
  for (const Case &c : cases) {
    simfw::Reset();
    const uint32_t target = AddressOf(Marker("TEST", 7));
    Bytes root = c.revision ? simfw::AcpiXsdt({target}) : simfw::AcpiRsdt({target});
    // Only the length field at offset 4 changes. The entry's bytes stay in memory, so a lookup
    // that ignored the length would still find TEST and fail the case.
    simfw::PutLe(root, 4, c.length, 4);
    const uint32_t at = AddressOf(Place(root));
    // Both address fields name the same table; the revision decides whether it is read as an RSDT
    // or an XSDT.
    simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, Place(simfw::AcpiRootPointer(c.revision, at, at)));
    EXPECT_EQ(FindAcpiTable("TEST") != nullptr, c.found) << "revision " << int(c.revision) << " length " << c.length;
  }
}

TEST_F(AcpiTest, ZeroEntriesAndZeroRootAddressesAreSkipped) {
  const uint32_t target = AddressOf(Marker("TEST", 5));
  // The zero entry comes first, so a lookup that stopped at it would miss the target behind it.
  const uint32_t rsdt = AddressOf(Place(simfw::AcpiRsdt({0, target})));
  simfw::AddConfigurationTable(EFI_ACPI_TABLE_GUID, Place(simfw::AcpiRootPointer(0, rsdt, 0)));
  EXPECT_EQ(OemRevisionOf(FindAcpiTable("TEST")), 5u);
  simfw::Reset();
  simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, Place(simfw::AcpiRootPointer(2, 0, 0)));
  EXPECT_EQ(FindAcpiTable("TEST"), nullptr);
}

// Which FACS address counts: the 32-bit field, replaced from FADT revision 3 on by a
// non-zero 64-bit one; a FADT too short for the extended field keeps the 32-bit one.
TEST_F(AcpiTest, MachineSignatureComesFromTheFacsTheFadtNames) {
  // The extended FACS address fills bytes 132 to 139 of the FADT, so a length of 132 ends right
  // before it and the 32-bit address counts again. A length of 30 does not even cover the 36-byte
  // header, so the table gives no address at all.
  struct Case {
    const char *what;
    uint8_t revision;
    bool legacy, extended;
    uint32_t fadtLength;  // 0: as built
    EFI_STATUS status;
    uint32_t signature;
  } cases[] = {
      {"revision 1, 32-bit", 1, true, false, 0, EFI_SUCCESS, 0x1111},
      {"revision 2 ignores the extended field", 2, true, false, 0, EFI_SUCCESS, 0x1111},
      {"revision 3 prefers the extended field", 3, true, true, 0, EFI_SUCCESS, 0x2222},
      {"revision 3 with extended 0", 3, true, false, 0, EFI_SUCCESS, 0x1111},
      {"revision 3, only extended", 3, false, true, 0, EFI_SUCCESS, 0x2222},
      {"no FACS address", 3, false, false, 0, EFI_UNSUPPORTED, 0},
      {"extended field past the table's end", 3, true, true, 132, EFI_SUCCESS, 0x1111},
      {"FADT shorter than its header", 1, true, false, 30, EFI_UNSUPPORTED, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    // Both FACS tables are placed in every case, and the flags only decide which addresses the
    // FADT carries. The signature read back, 0x1111 or 0x2222, shows which one was followed.
    const uint32_t legacy = AddressOf(Place(simfw::AcpiFacs(0x1111)));
    const uint32_t extended = AddressOf(Place(simfw::AcpiFacs(0x2222)));
    Bytes fadt = simfw::AcpiFadt(c.revision, c.legacy ? legacy : 0, 0, c.extended ? extended : 0, 0);
    if (c.fadtLength) simfw::PutLe(fadt, 4, c.fadtLength, 4);
    simfw::InstallAcpi({Place(fadt)});
    UINT32 signature = 0;
    EXPECT_EQ(GetMachineSignature(&signature), c.status) << c.what;
    EXPECT_EQ(signature, c.signature) << c.what;
  }
}

TEST_F(AcpiTest, FacsTooShortForItsSignatureIsNoFacs) {
  Bytes facs = simfw::AcpiFacs(0x1234);
  // The hardware signature is the four bytes at offset 8, so a FACS needs a length of at least 12;
  // 11 is one byte short although the value itself is still in memory.
  simfw::PutLe(facs, 4, 11, 4);
  simfw::InstallAcpi({Place(simfw::AcpiFadt(1, AddressOf(Place(facs)), 0))});
  UINT32 signature = 0;
  EXPECT_EQ(GetMachineSignature(&signature), EFI_UNSUPPORTED);
}

TEST_F(AcpiTest, PciConfigSpaceFromMcfg) {
  // The first allocation starts at offset 44, after the 36-byte header and 8 reserved bytes. Its
  // start bus is byte 54 and its end bus byte 55, so a length of 55 covers the first but not the
  // second, and 44 leaves no allocation.
  struct Case {
    const char *what;
    uint8_t revision;
    uint32_t length;  // 0: as built
    EFI_STATUS status;
  } cases[] = {
      {"revision 1", 1, 0, EFI_SUCCESS},
      {"revision 2", 2, 0, EFI_NOT_FOUND},
      {"revision 0", 0, 0, EFI_NOT_FOUND},
      {"ends inside the allocation's bus numbers", 1, 55, EFI_NOT_FOUND},
      {"no allocation entry", 1, 44, EFI_NOT_FOUND},
      {"header only", 1, 36, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    // The base lies above 4 GiB, so a reader that kept only 32 bits of it would be caught.
    Bytes mcfg = simfw::AcpiMcfg(0x123E0000000ULL, 3, 0xFE, c.revision);
    if (c.length) simfw::PutLe(mcfg, 4, c.length, 4);
    simfw::InstallAcpi({Place(mcfg)});
    UINT64 base = 0;
    UINT32 start = 0, end = 0;
    EXPECT_EQ(GetPciConfigSpace(&base, &start, &end), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(base, 0x123E0000000ULL);
      EXPECT_EQ(start, 3u);
      EXPECT_EQ(end, 0xFEu) << "bus numbers are widened, not sign-extended";
    }
  }
}

TEST_F(AcpiTest, DsdtFromTheFadtByRevision) {
  struct Case {
    uint8_t revision;
    bool legacy, extended;
    // 1 is the DSDT at the 32-bit address, 2 the one at the 64-bit address, and 0 means that
    // FindDsdt returned null. As with the FACS, revision 3 takes the 64-bit address unless it is
    // zero.
    uint32_t expected;
  } cases[] = {{2, true, false, 1}, {3, true, true, 2}, {3, true, false, 1}, {3, false, false, 0}};
  for (const Case &c : cases) {
    simfw::Reset();
    const uint32_t legacy = AddressOf(Place(simfw::AcpiDsdt("ONE", 1)));
    const uint32_t extended = AddressOf(Place(simfw::AcpiDsdt("TWO", 2)));
    simfw::InstallAcpi({Place(simfw::AcpiFadt(c.revision, 0, c.legacy ? legacy : 0, 0, c.extended ? extended : 0))});
    EXPECT_EQ(OemRevisionOf(FindDsdt()), c.expected) << "revision " << int(c.revision);
  }
}

}  // namespace
