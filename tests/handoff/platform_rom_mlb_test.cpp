// Defaults for "ROM" and "MLB" from the firmware flash when NVRAM has none.
#include "machine/platform.h"

#include "machine/platform_variables.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

constexpr uint64_t kRomInFlash = 0xFFFFFF01;
constexpr uint64_t kRecordsInFlash = 0xFFFFFF08;
constexpr uint32_t kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class PlatformRomMlbTest : public SimTest {
 protected:
  static std::optional<Bytes> Variable(const std::u16string &name) {
    return simfw::GetVariable(name, PLATFORM_VENDOR_VARIABLE_GUID);
  }
  static uint32_t Attributes(const std::u16string &name) {
    UINT32 attributes = 0;
    UINTN size = 0;
    simfw::SystemTable()->RuntimeServices->GetVariable(name.c_str(), &PLATFORM_VENDOR_VARIABLE_GUID, &attributes, &size,
                                                       nullptr);
    return attributes;
  }
  // Four 18-byte records; an empty text marks a record still erased (0xFF).
  static void SetRecords(const std::vector<std::string> &texts) {
    Bytes records(72, 0xFF);
    for (size_t i = 0; i < texts.size() && i < 4; ++i) {
      if (texts[i].empty()) continue;
      Bytes record(18, ' ');
      std::memcpy(record.data(), texts[i].data(), std::min<size_t>(texts[i].size(), 18));
      std::copy(record.begin(), record.end(), records.begin() + i * 18);
    }
    simfw::SetPhysicalBytes(kRecordsInFlash, records);
  }
};

TEST_F(PlatformRomMlbTest, RomComesFromTheFlashWhenMissing) {
  simfw::SetPhysicalBytes(kRomInFlash, {0x00, 0x16, 0xCB, 0x01, 0x02, 0x03, 0x99});
  EXPECT_EQ(ProvideRomAndMlb(), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"ROM"), (Bytes{0x00, 0x16, 0xCB, 0x01, 0x02, 0x03}));
  EXPECT_EQ(Attributes(u"ROM"), kVolatile);
}

TEST_F(PlatformRomMlbTest, ExistingVariablesAreKept) {
  simfw::SetVariable(u"ROM", PLATFORM_VENDOR_VARIABLE_GUID, 7, {1, 2, 3, 4, 5, 6});
  simfw::SetVariable(u"MLB", PLATFORM_VENDOR_VARIABLE_GUID, 7, Text("KEPT", false));
  SetRecords({"FLASHSERIAL", ""});
  EXPECT_EQ(ProvideRomAndMlb(), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"ROM"), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Variable(u"MLB"), Text("KEPT", false));
  EXPECT_EQ(Attributes(u"MLB"), 7u);
}

// A value larger than the loader reads is there all the same: neither replaced by the
// flash's value nor refused a write under other attributes.
TEST_F(PlatformRomMlbTest, OversizedVariablesAreKept) {
  for (uint32_t attributes : {kVolatile, kVolatile | EFI_VARIABLE_NON_VOLATILE}) {
    simfw::Reset();
    const Bytes rom = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes mlb(129, 'M');
    simfw::SetVariable(u"ROM", PLATFORM_VENDOR_VARIABLE_GUID, attributes, rom);
    simfw::SetVariable(u"MLB", PLATFORM_VENDOR_VARIABLE_GUID, attributes, mlb);
    simfw::SetPhysicalBytes(kRomInFlash, {0x00, 0x16, 0xCB, 0x01, 0x02, 0x03});
    SetRecords({"FLASHSERIAL", ""});
    EXPECT_EQ(ProvideRomAndMlb(), EFI_SUCCESS);
    EXPECT_EQ(Variable(u"ROM"), rom) << attributes;
    EXPECT_EQ(Variable(u"MLB"), mlb) << attributes;
    EXPECT_EQ(Attributes(u"ROM"), attributes);
    EXPECT_EQ(Attributes(u"MLB"), attributes);
  }
}

// The last record in use (the one before the first erased one) holds the serial.
TEST_F(PlatformRomMlbTest, MlbIsTheTextOfTheLastRecordInUse) {
  struct Case {
    std::vector<std::string> records;
    std::optional<std::string> mlb;
  } cases[] = {
      {{"C02OLDSERIAL0 x", "C02NEWSERIAL1 old", ""}, "C02NEWSERIAL1"},
      {{"FIRST", ""}, "FIRST"},
      {{""}, std::nullopt},                                // nothing written yet
      {{"A1", "B2", "C3", "D4"}, std::nullopt},            // all four used: no way to tell
      {{"EIGHTEENCHARSLONGX", ""}, "EIGHTEENCHARSLONGX"},  // no blank: the whole record
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetRecords(c.records);
    EXPECT_EQ(ProvideRomAndMlb(), EFI_SUCCESS);
    const auto mlb = Variable(u"MLB");
    if (!c.mlb) {
      EXPECT_FALSE(mlb.has_value()) << c.records[0];
      continue;
    }
    ASSERT_TRUE(mlb.has_value()) << *c.mlb;
    EXPECT_EQ(*mlb, Text(*c.mlb, false));
    EXPECT_EQ(Attributes(u"MLB"), kVolatile);
  }
}

}  // namespace
