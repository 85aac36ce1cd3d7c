// Leaving boot services on the simulated firmware looks as it does on OVMF: no consoles and
// no boot-services table in the system table (its CRC still right), the old table cleared,
// and a call that still reaches either is a failure of the test that made it.
#include <gtest/gtest-spi.h>
#include <zlib.h>

#include <vector>

#include "firmware/firmware_refs.h"
#include "tests/support/sim_test.h"

namespace {

class ExitBootServicesTest : public SimTest {
 protected:
  // The map key the firmware wants, then the exit.
  void Exit() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    ASSERT_EQ(gBS->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> map(size + 4 * descriptorSize);
    size = map.size();
    ASSERT_EQ(gBS->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize,
                                &version),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_SUCCESS);
  }
};

TEST_F(ExitBootServicesTest, TheSystemTableLosesConsolesAndBootServices) {
  EFI_BOOT_SERVICES *stale = gBS;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *conOut = simfw::SystemTable()->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *conIn = simfw::SystemTable()->ConIn;
  Exit();
  const EFI_SYSTEM_TABLE *st = simfw::SystemTable();
  EXPECT_EQ(st->ConsoleInHandle, nullptr);
  EXPECT_EQ(st->ConIn, nullptr);
  EXPECT_EQ(st->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st->ConOut, nullptr);
  EXPECT_EQ(st->StandardErrorHandle, nullptr);
  EXPECT_EQ(st->StdErr, nullptr);
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_NE(st->RuntimeServices, nullptr);
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(st->Hdr.CRC32, crc32(0, reinterpret_cast<const Bytef *>(&copy), st->Hdr.HeaderSize));
  EXPECT_EQ(stale->Hdr.Signature, 0u) << "the boot-services table is cleared";
  EXPECT_EQ(stale->Hdr.CRC32, 0u);

  // Every stale call fails the test that makes it, and answers as a service that is gone.
  void *pool = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_NONFATAL_FAILURE(status = stale->AllocatePool(EfiLoaderData, 8, &pool),
                          "AllocatePool called after ExitBootServices");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(pool, nullptr);
  EXPECT_NONFATAL_FAILURE(stale->Stall(1), "Stall called after ExitBootServices");
  EXPECT_NONFATAL_FAILURE(stale->SetMem(&pool, sizeof pool, 1), "SetMem called after ExitBootServices");
  EXPECT_NONFATAL_FAILURE(status = conOut->OutputString(conOut, u"late\r\n"),
                          "OutputString called after ExitBootServices");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(simfw::ConsoleText(), "");
  EFI_INPUT_KEY key = {};
  EXPECT_NONFATAL_FAILURE(conIn->ReadKeyStroke(conIn, &key), "ReadKeyStroke called after ExitBootServices");
}

}  // namespace
