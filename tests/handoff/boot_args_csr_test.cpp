// The system-integrity configuration: the NVRAM value masked, the default written when
// it is missing or too large, and the looser default of recovery and installer boots.
#include <optional>

#include "state/boot_mode.h"
#include "firmware/firmware_refs.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Takes the place of the firmware's SetVariable, so it needs the same signature and calling
// convention. It stores nothing, which lets the test check afterwards that the variable is still
// missing.
EFI_STATUS EFIAPI RefuseWrite(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
  return EFI_WRITE_PROTECTED;
}

class BootArgsCsrTest : public BootArgsFixture {
 protected:
  struct Stored {
    Bytes value;
    UINT32 attributes;
  };
  // Reads the variable back from the firmware, so the tests see what was really stored and not
  // only what the record says. Any read error gives nullopt, and so would a value longer than the
  // 16-byte buffer.
  static std::optional<Stored> Variable() {
    UINT8 buffer[16];
    // GetVariable takes the buffer's capacity here and replaces it with the value's real length,
    // which then bounds the copy.
    UINTN size = sizeof buffer;
    UINT32 attributes = 0;
    if (EFI_ERROR(gRT->GetVariable(u"csr-active-config", &LOADER_VENDOR_VARIABLE_GUID, &attributes, &size, buffer)))
      return std::nullopt;
    return Stored{Bytes(buffer, buffer + size), attributes};
  }
};

TEST_F(BootArgsCsrTest, Cases) {
  struct Case {
    const char *what;
    UINT32 mode;
    std::optional<Bytes> variable;
    UINT32 attributesBefore;
    // For example 0x77 & 0x6F is 0x67, as bit 4 is dropped, while the defaults 0x10 and 0x80 both
    // become 0.
    UINT32 config;  // the value AND 0x6F: neither default survives the mask
    // A normal boot adds 0x8 and a recovery or installer boot 0x30. The mode alone decides this,
    // whatever value is stored.
    UINT16 flags;   // after creation's 0x1
    Bytes storedAfter;
    // 6 is boot-service and runtime access; 7 adds non-volatile. The default 0x10 is thus written
    // as a volatile variable and 0x80 as a lasting one, while a value that is kept also keeps its
    // attributes.
    UINT32 attributesAfter;
  } cases[] = {
      {"normal, missing", 0, std::nullopt, 7, 0x00, 0x9, Le(0x10, 4), 6},
      {"normal, 0x77", 0, Le(0x77, 4), 7, 0x67, 0x9, Le(0x77, 4), 7},
      {"normal, all bits", 0, Le(0xFFFFFFFF, 4), 7, 0x6F, 0x9, Le(0xFFFFFFFF, 4), 7},
      {"normal, one byte", 0, Bytes{0x03}, 7, 0x03, 0x9, Bytes{0x03}, 7},
      // Too large: deleted and written anew, also when firmware would refuse the default's
      // attributes on the old variable.
      {"normal, too large", 0, Le(0x03, 8), 7, 0x00, 0x9, Le(0x10, 4), 6},
      {"normal, too large, volatile", 0, Le(0x03, 8), 6, 0x00, 0x9, Le(0x10, 4), 6},
      {"recovery requested, too large, volatile", BOOT_MODE_RECOVERY_REQUESTED, Le(0x03, 8), 6, 0x00, 0x31, Le(0x80, 4),
       7},
      {"recovery requested, missing", BOOT_MODE_RECOVERY_REQUESTED, std::nullopt, 7, 0x00, 0x31, Le(0x80, 4), 7},
      {"recovery volume, missing", BOOT_MODE_RECOVERY_VOLUME, std::nullopt, 7, 0x00, 0x31, Le(0x80, 4), 7},
      {"installer, missing", BOOT_MODE_INSTALLER, std::nullopt, 7, 0x00, 0x31, Le(0x80, 4), 7},
      {"installer, 0x77", BOOT_MODE_INSTALLER, Le(0x77, 4), 7, 0x67, 0x31, Le(0x77, 4), 7},
      {"other bits do not count", BOOT_MODE_SAFE | BOOT_MODE_AUX_PARTITION, std::nullopt, 7, 0x00, 0x9, Le(0x10, 4), 6},
  };
  for (const Case &c : cases) {
    Restart();
    if (c.variable)
      simfw::SetVariable(u"csr-active-config", LOADER_VENDOR_VARIABLE_GUID, c.attributesBefore, *c.variable);
    BootModeUpdate(c.mode, 0);
    ASSERT_EQ(Create(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(BootArgsSetCsrConfig(args), EFI_SUCCESS) << c.what;
    EXPECT_EQ(args->csrActiveConfig, c.config) << c.what;
    EXPECT_EQ(args->csrCapabilities, 0xFFu) << c.what;
    EXPECT_EQ(args->flags, c.flags) << c.what;
    const std::optional<Stored> stored = Variable();
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->value, c.storedAfter) << c.what;
    EXPECT_EQ(stored->attributes, c.attributesAfter) << c.what;
  }
}

TEST_F(BootArgsCsrTest, AFailedWriteIsTheResultAndTheDefaultIsUsed) {
  // The record is created before the write function is swapped, so only the call under test meets
  // the refusal.
  ASSERT_EQ(Create(), EFI_SUCCESS);
  auto *runtime = gRT;
  const auto original = runtime->SetVariable;
  runtime->SetVariable = RefuseWrite;
  EXPECT_EQ(BootArgsSetCsrConfig(args), EFI_WRITE_PROTECTED);
  // Put back at once, because the runtime table is shared and later code needs the real function.
  runtime->SetVariable = original;
  // The record still gets the masked default, which is 0, and its flags, although the call reports
  // the error.
  EXPECT_EQ(args->csrActiveConfig, 0x10u & 0x6F);
  EXPECT_EQ(args->flags, 0x9);
  EXPECT_FALSE(Variable());
}

}  // namespace
