// The TCG2 protocol of the simulated firmware (sim_tcg2.cpp): a TPM that records the
// events it is asked to log, with the bytes that were to be hashed, and checks the event
// records as firmware does. PCR values are left to the tests, which compute them with an
// independent SHA-256.
#pragma once
#include <string>

#include "efi/protocols/tcg2.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct SimTcg2Event {
  uint32_t pcr;
  uint32_t type;
  uint64_t flags;
  Bytes eventData;  // as the record carried it
  Bytes hashed;     // the bytes HashLogExtendEvent was given
};

struct SimTcg2 {
  EFI_TCG2_PROTOCOL protocol;  // first: the loader's pointer is the model's
  bool tpmPresent = true;
  uint32_t activeBanks = EFI_TCG2_BOOT_HASH_ALG_SHA256;
  EFI_STATUS capabilityError = EFI_SUCCESS;  // when set, GetCapability answers it
  // HashLogExtendEvent answers extendError from call number failFrom on (counted from 0).
  EFI_STATUS extendError = EFI_SUCCESS;
  size_t failFrom = 0;
  size_t extendCalls = 0;
  size_t capabilityCalls = 0;
  UINT8 capabilitySizeAsked = 0;     // the Size the last GetCapability call was given
  std::vector<SimTcg2Event> events;  // the successful ones, in order

  // The event data as text, without the NUL it must end with.
  static std::string Description(const SimTcg2Event &event);
};

SimTcg2 &InstallTcg2();

}  // namespace simfw
