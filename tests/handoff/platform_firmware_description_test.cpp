// The /efi subtree, the machine signature and the device properties published for the kernel.
#include "machine/platform.h"

#include "efi/protocols/device_properties.h"
#include "firmware/firmware_refs.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

class PlatformFirmwareDescriptionTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
  }
  // A kernel block below 4 GiB makes the kernel a 32-bit one.
  static void PlaceKernelBelow4G() {
    UINT64 size = 0x1000, virt = 0x00200000;
    ASSERT_NE(KernelMemoryAlloc(&size, &virt), 0u);
  }
  static FlatNode Published() {
    EXPECT_EQ(PublishFirmwareDescription(), EFI_SUCCESS);
    return ParseFlat(Flatten());
  }
  static std::string GuidText(const EFI_GUID &g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
  }
};

TEST_F(PlatformFirmwareDescriptionTest, MachineSignatureFromTheFacs) {
  const uint32_t facs = simfw::AddressOf(simfw::Place(simfw::AcpiFacs(0xCAFE1234)));
  simfw::InstallAcpi({simfw::Place(simfw::AcpiFadt(1, facs, 0))});
  EXPECT_EQ(*Published().Path("/chosen")->Prop("machine-signature"), Le(0xCAFE1234, 4));
}

TEST_F(PlatformFirmwareDescriptionTest, NoFacsNoSignatureButChosenExists) {
  const FlatNode tree = Published();
  ASSERT_NE(tree.Path("/chosen"), nullptr);
  EXPECT_EQ(tree.Path("/chosen")->Prop("machine-signature"), nullptr);
}

TEST_F(PlatformFirmwareDescriptionTest, ConfigurationTableEntriesInReverseOrder) {
  std::vector<EFI_GUID> guids;
  for (uint32_t i = 0; i < 10; ++i) {
    EFI_GUID g = {0x10000000u + i, 0x0102, 0x0304, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, static_cast<UINT8>(i)}};
    guids.push_back(g);
    simfw::AddConfigurationTable(g, simfw::Place(Bytes(8, static_cast<uint8_t>(i))));
  }
  const FlatNode tree = Published();
  const FlatNode *tables = tree.Path("/efi/configuration-table");
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->children.size(), 10u);
  for (size_t k = 0; k < 10; ++k) {
    const FlatNode &child = tables->children[k];
    const size_t i = 9 - k;  // newest child first
    EXPECT_EQ(child.Name(), GuidText(guids[i]));
    const Bytes *guid = child.Prop("guid");
    ASSERT_NE(guid, nullptr);
    EXPECT_EQ(std::memcmp(guid->data(), &guids[i], 16), 0);
    EXPECT_EQ(Le64(*child.Prop("table")), simfw::AddressOf(gST->ConfigurationTable[i].VendorTable));
    EXPECT_EQ(child.Prop("alias"), nullptr);
  }
  EXPECT_EQ(tables->children[0].Name(), "10000009-0102-0304-A0B1-C2D3E4F50609");
  // "guid" refers to the firmware's own table rather than a copy. (GUID texts are longer
  // than a path component, so the node is reached by walking the children.)
  DeviceTreeNode *first = DeviceTreeFindNode("/efi/configuration-table", false)->firstChild;
  while (first->nextSibling) first = first->nextSibling;
  EXPECT_STREQ(DeviceTreeGetName(first), "10000000-0102-0304-A0B1-C2D3E4F50600");
  EXPECT_EQ(DeviceTreeGetProperty(first, "guid", nullptr), &gST->ConfigurationTable[0].VendorGuid);
}

// Address sizes and the ABI text follow the kernel's address width.
TEST_F(PlatformFirmwareDescriptionTest, AddressWidthFollowsTheKernel) {
  for (bool kernel32 : {false, true}) {
    simfw::Reset();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    if (kernel32) PlaceKernelBelow4G();
    void *root = simfw::InstallAcpi({}, 2);
    simfw::InstallAcpi({}, 0);
    const FlatNode tree = Published();
    const size_t width = kernel32 ? 4 : 8;
    const FlatNode *tables = tree.Path("/efi/configuration-table");
    ASSERT_EQ(tables->children.size(), 2u);
    const FlatNode &acpi20 = tables->children[1];
    EXPECT_EQ(*acpi20.Prop("alias"), Text("ACPI_20"));
    EXPECT_EQ(*acpi20.Prop("table"), Le(simfw::AddressOf(root), width));
    EXPECT_EQ(*tables->children[0].Prop("alias"), Text("ACPI"));
    EXPECT_EQ(*tree.Path("/efi/runtime-services")->Prop("table"), Le(simfw::AddressOf(gST->RuntimeServices), width));
    EXPECT_EQ(*tree.Path("/efi")->Prop("firmware-abi"), Text(kernel32 ? "EFI32" : "EFI64"));
  }
}

TEST_F(PlatformFirmwareDescriptionTest, FirmwareIdentityAndKernelCompatibility) {
  const FlatNode tree = Published();
  const FlatNode *efi = tree.Path("/efi");
  ASSERT_NE(efi, nullptr);
  EXPECT_EQ(*efi->Prop("firmware-vendor"), Wide(u"simfw"));
  EXPECT_EQ(*efi->Prop("firmware-revision"), Le(0x10000, 4));
  EXPECT_EQ(efi->Prop("device-properties"), nullptr) << "no protocol, no property";
  EXPECT_EQ(*tree.Path("/efi/kernel-compatibility")->Prop("x86_64"), Le(1, 4));
}

TEST_F(PlatformFirmwareDescriptionTest, DevicePropertiesAreAskedUntilTheBufferFits) {
  struct Case {
    size_t size;
    int calls;
  } cases[] = {{100, 1}, {4096, 1}, {10000, 2}, {0, 1}};
  for (const Case &c : cases) {
    simfw::Reset();
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    Bytes buffer(c.size);
    for (size_t i = 0; i < c.size; ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    simfw::InstallDeviceProperties(buffer);
    LeakCheck leaks;
    const FlatNode tree = Published();
    EXPECT_EQ(simfw::DevicePropertyCalls(), c.calls) << c.size;
    const Bytes *published = tree.Path("/efi")->Prop("device-properties");
    if (c.size) {
      ASSERT_NE(published, nullptr) << c.size;
      EXPECT_EQ(*published, buffer);
    } else {
      EXPECT_EQ(published, nullptr) << "an empty buffer is not published";
    }
    DeviceTreeReset();
    EXPECT_EQ(MemoryLiveCount(), 0u) << "the property buffer is freed after the copy";
  }
}

TEST_F(PlatformFirmwareDescriptionTest, SmbiosEntryGetsTheBoardIdentifierBeforeItsTableAddress) {
  simfw::SmbiosBuilder b;
  b.BaseBoard("Maker", "Original-Board-Id").EndOfTable();
  uint8_t *table = simfw::InstallSmbios(b.table);
  const FlatNode tree = Published();
  const std::string text(reinterpret_cast<const char *>(table), b.table.size());
  EXPECT_NE(text.find(std::string("Zod-U42D88O8rd-Id\0", 18)), std::string::npos);
  const FlatNode *entry = tree.Path("/efi/configuration-table")->Child(GuidText(EFI_SMBIOS_TABLE_GUID));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Prop("alias"), nullptr);
}

TEST_F(PlatformFirmwareDescriptionTest, NodesThatCannotBeCreatedAreOutOfResources) {
  simfw::AddConfigurationTable(EFI_SMBIOS_TABLE_GUID, nullptr);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(PublishFirmwareDescription(), EFI_OUT_OF_RESOURCES) << "/chosen";
  // Each count lets that many allocations succeed: the failure lands on a later node.
  for (int allowed = 0; allowed < 12; ++allowed) {
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status = PublishFirmwareDescription();
    simfw::FailAllocationsAfter(-1);
    if (status == EFI_SUCCESS) break;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << allowed;
  }
  EXPECT_EQ(PublishFirmwareDescription(), EFI_SUCCESS);
}

}  // namespace
