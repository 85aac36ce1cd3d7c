// Every GUID the loader, simfw and the QEMU shim look up or install, against its published
// text. The texts are typed here by hand: a constant that was mistyped once in a shared
// header would otherwise pass every test that uses the same header on both sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "efi/efi_guids.h"
#include "efi/protocols/console_control.h"
#include "efi/protocols/data_hub.h"
#include "efi/protocols/device_path.h"
#include "efi/protocols/device_properties.h"
#include "efi/protocols/image_decoder.h"
#include "efi/protocols/network_boot.h"
#include "efi/protocols/tcg2.h"
#include "efi/protocols/vendor_boot.h"
#include "efi/protocols/vendor_firewire.h"
#include "efi/protocols/vendor_graphics.h"
#include "efi/protocols/vendor_hibernate.h"
#include "machine/platform_variables.h"

namespace {

// The registry form 8-4-4-4-12: the first three groups are little-endian numbers in
// memory, the last two groups are bytes in order.
bool ParseRegistryText(const char *text, EFI_GUID *guid) {
  // 32 digits and 4 dashes make 36 characters. Checking this first also keeps the dash tests below
  // inside the string.
  if (std::strlen(text) != 36) return false;
  for (int i : {8, 13, 18, 23})
    if (text[i] != '-') return false;
  // %x stores an unsigned int, so the fields are read into wide variables and narrowed afterwards;
  // scanning straight into the 16-bit and 8-bit members would write past them.
  unsigned data1 = 0, data2 = 0, data3 = 0, bytes[8] = {};
  int consumed = 0;
  // Eleven conversions must succeed; %n is not counted among them but records how far the scan
  // came. The count alone would miss a bad last character: a text ending in "8G" still gives
  // eleven conversions, since the last one is content with "8", but consumed is then 35.
  if (std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &data1, &data2, &data3, &bytes[0], &bytes[1],
                  &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7], &consumed) != 11 ||
      consumed != 36)
    return false;
  // The result is written only once every check has passed, so a refused text leaves *guid as it
  // was. On a little-endian machine, 7C436110 in Data1 lies in memory as 10 61 43 7C, while the A8
  // 80 of the fourth group stays in that order.
  guid->Data1 = data1;
  guid->Data2 = static_cast<UINT16>(data2);
  guid->Data3 = static_cast<UINT16>(data3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<UINT8>(bytes[i]);
  return true;
}

// The reverse of ParseRegistryText. Zero padding keeps every group at its full width, so the
// result is 36 characters and a NUL, which fit the 40 bytes. The first two bytes of Data4 form the
// fourth group and the other six the last. The digits are upper-case, so the texts in the table
// must be too: a lower-case one would parse but fail the string comparison.
std::string RegistryText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Each row is compared twice, in opposite directions. Formatting the constant gives a failure
// message that can be read against the published text, and parsing the text gives the bytes to
// hold against the constant in memory.
TEST(GuidsTest, EveryConstantMatchesItsPublishedText) {
  struct Case {
    const char *name;
    const char *published;
    const EFI_GUID &used;
  };
  // One text may stand in several rows: the vendor platform namespace is there twice because two
  // constants carry it, and a slip in either must show.
  const Case cases[] = {
      // NVRAM namespaces
      {"vendor boot namespace", "7C436110-AB2A-4BBB-A880-FE41995C9F82", LOADER_VENDOR_VARIABLE_GUID},
      {"vendor platform namespace", "4D1EDE05-38C7-4A6A-9CC6-4BCCA8B38C14", LOADER_PLATFORM_VARIABLE_GUID},
      {"vendor platform namespace (platform description)", "4D1EDE05-38C7-4A6A-9CC6-4BCCA8B38C14",
       PLATFORM_VENDOR_VARIABLE_GUID},
      {"ACPI global namespace", "AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E", ACPI_GLOBAL_VARIABLE_GUID},
      // configuration tables
      {"ACPI 2.0 table", "8868E871-E4F1-11D3-BC22-0080C73C8881", EFI_ACPI_20_TABLE_GUID},
      {"ACPI 1.0 table", "EB9D2D30-2D88-11D3-9A16-0090273FC14D", EFI_ACPI_TABLE_GUID},
      {"SMBIOS table", "EB9D2D31-2D88-11D3-9A16-0090273FC14D", EFI_SMBIOS_TABLE_GUID},
      // boot control
      {"recovery capability", "8FFEEB3A-4C98-4630-803F-740F9567091D", RECOVERY_CAPABILITY_PROTOCOL_GUID},
      {"key state", "5B213447-6E73-4901-A4F1-B864F3B7A172", KEY_STATE_PROTOCOL_GUID},
      {"firmware volume", "389F751F-1838-4388-8390-CD8154BD27F8", FIRMWARE_VOLUME_PROTOCOL_GUID},
      {"recovery volume marker", "7AA35A69-506C-444F-A7AF-694BF56F71C8", FIRMWARE_RECOVERY_VOLUME_MARKER_GUID},
      {"recovery image file", "9EBA2D25-BBE3-4AC2-A2C6-C87F44A1278C", FIRMWARE_RECOVERY_IMAGE_FILE_GUID},
      // files and device paths
      {"file information", "09576E92-6D3F-11D2-8E39-00A0C969723B", EFI_FILE_INFO_ID},
      {"RAM-disk size node", "040B07E8-0B9C-427E-B0D4-A466E6E57A62", RAM_DISK_SIZE_NODE_GUID},
      // platform description
      {"data hub", "AE80D021-618E-11D4-BCD7-0080C73C8881", EFI_DATA_HUB_PROTOCOL_GUID},
      {"data hub platform producer", "64517CC8-6561-4051-B03C-5964B60F4C7A", PLATFORM_DATA_PRODUCER_GUID},
      {"device properties", "91BD12FE-F6C3-44FB-A5B7-5122AB303AE0", DEVICE_PROPERTIES_PROTOCOL_GUID},
      // console and graphics
      {"console control", "F42F7782-012E-4C12-9956-49F94304F721", EFI_CONSOLE_CONTROL_PROTOCOL_GUID},
      {"graphics output", "9042A9DE-23DC-4A38-96FB-7ADED080516A", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID},
      {"UGA draw", "982C298B-F4FA-41CB-B838-77AA688FB839", EFI_UGA_DRAW_PROTOCOL_GUID},
      {"vendor graphics information", "E316E100-0751-4C49-9056-486C7E472903", GRAPHICS_INFORMATION_PROTOCOL_GUID},
      {"vendor graphics configuration", "8ECE08D8-A6D4-430B-A7B0-2DF318E7884A", GRAPHICS_CONFIGURATION_PROTOCOL_GUID},
      {"image decoder", "0DFCE9F6-C4E3-45EE-A06A-A8613B98A507", IMAGE_DECODER_PROTOCOL_GUID},
      {"simple pointer", "31878C87-0B75-11D5-9A4F-0090273FC14D", EFI_SIMPLE_POINTER_PROTOCOL_GUID},
      // hibernation resume
      {"asynchronous block read", "5B27263B-9083-415E-889E-6432CAA9B813", ASYNC_BLOCK_READ_PROTOCOL_GUID},
      {"controller key", "17407E5A-AF6C-4EE8-98A8-00210453CDD9", CONTROLLER_KEY_PROTOCOL_GUID},
      // network boot
      {"network-boot information", "78EE99FB-6A5E-4186-97DE-CD0ABA345A74", NETWORK_BOOT_INFORMATION_PROTOCOL_GUID},
      // measured boot
      {"TCG2", "607F766C-7455-42BE-930B-E4D76DB2720F", EFI_TCG2_PROTOCOL_GUID},
      // boot debugger
      {"1394 controller probe", "67708AA8-2079-4E4F-B158-B15B1F6A6C92", FIREWIRE_CONTROLLER_PROBE_PROTOCOL_GUID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_GUID published = {};
    // A text that does not parse ends the whole test here, because comparing against a zero GUID
    // would tell nothing. The two checks after it let the remaining rows run.
    ASSERT_TRUE(ParseRegistryText(c.published, &published)) << c.published;
    EXPECT_EQ(RegistryText(c.used), c.published);
    // An EFI_GUID is 4 + 2 + 2 + 8 = 16 bytes without padding, so comparing raw memory is exact.
    EXPECT_EQ(std::memcmp(&published, &c.used, sizeof published), 0) << "the bytes in memory differ";
  }
}

}  // namespace
