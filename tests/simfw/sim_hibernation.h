// Platform pieces a hibernation resume talks to: the controller's keys and an asynchronous
// block read over one of the simulated disks.
#pragma once
#include "efi/protocols/vendor_hibernate.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct SimControllerKeys {
  std::map<uint32_t, Bytes> values;  // by four-character code; a value shorter than asked is padded with 0
  std::vector<uint32_t> reads;       // every code asked for
};
SimControllerKeys &InstallControllerKeys();

// Reads whole-disk blocks; a read completes after pollsUntilDone polls, the ones before
// answering EFI_NOT_READY.
struct SimAsyncBlockRead {
  SimDisk *disk = nullptr;
  int pollsUntilDone = 1;
  EFI_STATUS startStatus = EFI_SUCCESS;
  EFI_STATUS pollStatus = EFI_SUCCESS;  // answered once a read is complete
  struct Read {
    uint64_t lba;
    size_t bytes;
  };
  std::vector<Read> reads;
  int polls = 0;
};
// On the handle of the whole disk.
SimAsyncBlockRead &InstallAsyncBlockRead(SimDisk &disk);

}  // namespace simfw
