// /efi/platform from SMBIOS and the data hub, and the model name.
#include "machine/platform.h"

#include "efi/protocols/data_hub.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

class PlatformNodeTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  }
  static FlatNode Platform() {
    const FlatNode tree = ParseFlat(Flatten());
    const FlatNode *platform = tree.Path("/efi/platform");
    EXPECT_NE(platform, nullptr);
    return platform ? *platform : FlatNode{};
  }
};

TEST_F(PlatformNodeTest, SystemIdAloneWithoutDataHub) {
  Bytes uuid(16);
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xA0 + i);
  simfw::InstallSmbios(simfw::SmbiosBuilder().System(uuid).EndOfTable().table);
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
  const FlatNode platform = Platform();
  ASSERT_EQ(platform.props.size(), 2u);
  EXPECT_EQ(platform.props[1].name, "system-id");
  EXPECT_EQ(platform.props[1].value, uuid);
}

TEST_F(PlatformNodeTest, SystemIdIsZeroWithoutSmbios) {
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
  EXPECT_EQ(*Platform().Prop("system-id"), Bytes(16, 0));
}

TEST_F(PlatformNodeTest, PlatformRecordsBecomePropertiesInRecordOrder) {
  simfw::AddPlatformData(u"FSBFrequency", Le(133000000, 8));
  simfw::AddDataHubRecord(EFI_DATA_HUB_PROTOCOL_GUID, Bytes(40, 1));  // another producer
  simfw::AddPlatformData(u"Model", Wide(u"Xyz12,1"));
  simfw::AddPlatformData(u"Unterminated", {1, 2, 3}, false);
  simfw::AddPlatformData(u"Caf\u00E9", {9});
  ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
  const FlatNode platform = Platform();
  std::vector<std::string> names;
  for (const auto &p : platform.props) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"name", "system-id", "FSBFrequency", "Model", "Unterminated", "Caf\xC3\xA9"}));
  EXPECT_EQ(*platform.Prop("FSBFrequency"), Le(133000000, 8));
  EXPECT_EQ(*platform.Prop("Model"), Wide(u"Xyz12,1"));
  EXPECT_EQ(*platform.Prop("Unterminated"), (Bytes{1, 2, 3}));
}

// A record whose name and value sizes reach past the record is skipped; the walk goes on.
TEST_F(PlatformNodeTest, RecordsTooShortForTheirSizesAreSkipped) {
  Bytes data(16, 0);
  simfw::PutLe(data, 16, 10, 4);  // name size
  simfw::PutLe(data, 20, 4, 4);   // value size
  Bytes name = Wide(u"Long");
  data.insert(data.end(), name.begin(), name.end());
  data.insert(data.end(), {1, 2, 3, 4});
  simfw::AddDataHubRecord(PLATFORM_DATA_PRODUCER_GUID, data, 72 + static_cast<uint32_t>(data.size()) - 1);
  simfw::AddDataHubRecord(PLATFORM_DATA_PRODUCER_GUID, Bytes(20, 0), 72 + 20);  // no room for the sizes
  simfw::AddPlatformData(u"After", {7});
  ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
  const FlatNode platform = Platform();
  EXPECT_EQ(platform.Prop("Long"), nullptr);
  ASSERT_NE(platform.Prop("After"), nullptr);
  EXPECT_EQ(platform.props.size(), 3u);
}

TEST_F(PlatformNodeTest, NodeThatCannotBeCreatedIsOutOfResources) {
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(PublishPlatformNode(), EFI_OUT_OF_RESOURCES);
}

TEST_F(PlatformNodeTest, EveryTemporaryNameIsFreed) {
  simfw::AddPlatformData(u"One", {1});
  simfw::AddPlatformData(u"Two", {2});
  LeakCheck leaks;
  ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
  DeviceTreeReset();
  EXPECT_EQ(MemoryLiveCount(), 0u);
}

// The model: "Model" from the platform node, else the DSDT's OEM identity, else "ACPI".
TEST_F(PlatformNodeTest, ModelNameRules) {
  struct Case {
    const char *what;
    bool platformNode;
    std::optional<Bytes> model;
    std::string dsdtId;  // empty: no ACPI tables
    uint32_t dsdtRevision;
    std::string expected;
  } cases[] = {
      {"Model with terminator", true, Wide(u"Xyz12,1"), "  ABCD", 0x00050001, "Xyz12,1"},
      {"Model without terminator", true, Wide(u"Xyz12,1", false), "", 0, "Xyz12,1"},
      {"odd length drops the last byte", true, Bytes{'Q', 0, 'R'}, "", 0, "Q"},
      {"DSDT identity, leading blanks skipped", true, std::nullopt, "  ABCD", 0x00050001, "ABCD5,1"},
      {"DSDT identity", true, std::nullopt, "ABCD", 0x000B0002, "ABCD11,2"},
      {"empty Model falls back to the DSDT", true, Bytes{}, "ABCD", 0x00010002, "ABCD1,2"},
      {"blank DSDT identity", true, std::nullopt, "        ", 0x00020003, "2,3"},
      {"no ACPI", true, std::nullopt, "", 0, "ACPI"},
      {"no platform node: no DSDT either", false, std::nullopt, "ABCD", 0x000B0002, "ACPI"},
      {"Model of only a terminator", true, Wide(u""), "ABCD", 1, "ACPI"},
      {"long Model is cut to the buffer", true, Wide(std::u16string(80, u'M')), "", 0, std::string(63, 'M')},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    if (!c.dsdtId.empty()) {
      const uint32_t dsdt = simfw::AddressOf(simfw::Place(simfw::AcpiDsdt(c.dsdtId, c.dsdtRevision)));
      simfw::InstallAcpi({simfw::Place(simfw::AcpiFadt(1, 0, dsdt))});
    }
    if (c.platformNode) {
      DeviceTreeNode *platform = DeviceTreeFindNode("/efi/platform", true);
      if (c.model)
        EXPECT_EQ(DeviceTreeAddProperty(platform, "Model", c.model->data(), static_cast<UINT32>(c.model->size()), true),
                  EFI_SUCCESS);
    }
    EXPECT_EQ(std::string(GetPlatformModel()), c.expected) << c.what;
  }
}

TEST_F(PlatformNodeTest, ModelIsComputedOnce) {
  EXPECT_STREQ(GetPlatformModel(), "ACPI");
  const Bytes model = Wide(u"Later1,1");
  EXPECT_EQ(DeviceTreeAddProperty(DeviceTreeFindNode("/efi/platform", true), "Model", model.data(), model.size(), true),
            EFI_SUCCESS);
  EXPECT_STREQ(GetPlatformModel(), "ACPI");
}

}  // namespace
