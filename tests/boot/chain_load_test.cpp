// Chain loading by a path that may be written with '/': the volumes' file systems refuse
// it, so the loader must hand them backslashes.
#include "boot/chain_load.h"

#include "firmware/memory.h"
#include "tests/support/sim_test.h"

namespace {

class ChainLoadTest : public SimTest {};

TEST_F(ChainLoadTest, PathsWithEitherSeparatorReachTheImage) {
  for (const char *path : {"\\EFI\\tools\\marker.efi", "/EFI/tools/marker.efi", "/EFI\\tools/marker.efi"}) {
    simfw::Reset();
    auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume.AddFile("\\EFI\\tools\\marker.efi", simfw::Bytes{'M', 'Z'});
    int started = 0;
    simfw::RegisterImage(volume.handle, u"\\EFI\\tools\\marker.efi", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      ++started;
      return EFI_ACCESS_DENIED;
    });
    EXPECT_EQ(ChainLoadFromAnyVolume(path), EFI_ACCESS_DENIED) << path;
    EXPECT_EQ(started, 1) << path;
    EXPECT_EQ(volume.openFiles, 0) << path;
    EXPECT_EQ(MemoryLiveCount(), 0u) << path;
  }
}

}  // namespace
