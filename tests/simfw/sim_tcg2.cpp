/*
 * Plays a TPM behind the TCG2 protocol and records what the loader measures instead of hashing it.
 * InstallTcg2 fills the function table, publishes it on a new handle and returns the model. The
 * loader calls in through that table, and each call that needs the model gets it back from the
 * protocol pointer. Tests share the same object: they set its fields to choose the answers or
 * inject errors, and read the counters and recorded events afterwards.
 */
#include "tests/simfw/sim_tcg2.h"

#include <cstddef>
#include <cstring>

#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// The cast holds only while protocol is the first member of SimTcg2.
SimTcg2 *Model(EFI_TCG2_PROTOCOL *self) { return reinterpret_cast<SimTcg2 *>(self); }

EFI_STATUS EFIAPI GetCapability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  if (!detail::CheckBootServices("TCG2 GetCapability")) return EFI_UNSUPPORTED;
  SimTcg2 *model = Model(self);
  ++model->capabilityCalls;
  if (!capability) return EFI_INVALID_PARAMETER;
  // Noted before the injected error is answered, and before the copy below overwrites the caller's
  // Size.
  model->capabilitySizeAsked = capability->Size;
  if (EFI_ERROR(model->capabilityError)) return model->capabilityError;
  // The caller says how much room it has: as on OVMF, less than the whole record gets the
  // first version's, which ends before the banks, and less than that is refused.
  if (capability->Size < EFI_TCG2_BOOT_SERVICE_CAPABILITY_1_0_SIZE) return EFI_BUFFER_TOO_SMALL;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY full = {};
  full.Size = sizeof full;
  full.StructureVersion = {1, 1};
  full.ProtocolVersion = {1, 1};
  full.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA1 | EFI_TCG2_BOOT_HASH_ALG_SHA256 |
                             EFI_TCG2_BOOT_HASH_ALG_SHA384 | EFI_TCG2_BOOT_HASH_ALG_SHA512;
  full.SupportedEventLogs = 0x3;
  full.TPMPresentFlag = model->tpmPresent;
  full.MaxCommandSize = 4096;
  full.MaxResponseSize = 4096;
  full.NumberOfPCRBanks = 4;
  full.ActivePcrBanks = model->activeBanks;
  // A Size between the first version's and the full one is rounded down to the first version's, so
  // no partial later field is written. The Size returned is the number of bytes copied.
  const UINT8 room = capability->Size < sizeof full ? EFI_TCG2_BOOT_SERVICE_CAPABILITY_1_0_SIZE : sizeof full;
  full.Size = room;
  std::memcpy(capability, &full, room);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS dataToHash,
                                     UINT64 dataToHashLen, EFI_TCG2_EVENT *event) {
  if (!detail::CheckBootServices("TCG2 HashLogExtendEvent")) return EFI_UNSUPPORTED;
  SimTcg2 *model = Model(self);
  // The number is taken before the checks, so refused calls count as well. With failFrom 2, calls
  // 0 and 1 can succeed and call 2 is the first to get extendError.
  const size_t call = model->extendCalls++;
  if (!event || !dataToHash) return EFI_INVALID_PARAMETER;
  // Size counts the whole record, header included. The lower bound keeps the subtraction below
  // from wrapping around.
  if (event->Size < offsetof(EFI_TCG2_EVENT, Event) || event->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      event->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION || event->Header.PCRIndex > 23)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(model->extendError) && call >= model->failFrom) return model->extendError;
  SimTcg2Event recorded;
  recorded.pcr = event->Header.PCRIndex;
  recorded.type = event->Header.EventType;
  recorded.flags = flags;
  const auto *data = event->Event;
  recorded.eventData.assign(data, data + (event->Size - offsetof(EFI_TCG2_EVENT, Event)));
  const auto *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(dataToHash));
  // The bytes are copied now, since the caller may reuse or free its buffer once the call returns.
  recorded.hashed.assign(bytes, bytes + dataToHashLen);
  model->events.push_back(std::move(recorded));
  return EFI_SUCCESS;
}

// The loader uses none of the rest; they answer as a firmware without the feature would.
EFI_STATUS EFIAPI GetEventLog(EFI_TCG2_PROTOCOL *, UINT32, EFI_PHYSICAL_ADDRESS *, EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SubmitCommand(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetActivePcrBanks(EFI_TCG2_PROTOCOL *self, UINT32 *banks) {
  if (!banks) return EFI_INVALID_PARAMETER;
  *banks = Model(self)->activeBanks;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetResultOfSetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

}  // namespace

std::string SimTcg2::Description(const SimTcg2Event &event) {
  const Bytes &d = event.eventData;
  // Only the last byte is checked, so a NUL further in stays part of the text. The bytes 'a', 'b',
  // 0 give "ab".
  if (d.empty() || d.back() != 0) return "<not NUL-terminated>";
  return std::string(d.begin(), d.end() - 1);
}

SimTcg2 &InstallTcg2() {
  auto model = std::make_unique<SimTcg2>();
  model->protocol = {};
  model->protocol.GetCapability = GetCapability;
  model->protocol.HashLogExtendEvent = HashLogExtendEvent;
  model->protocol.GetEventLog = GetEventLog;
  model->protocol.SubmitCommand = SubmitCommand;
  model->protocol.GetActivePcrBanks = GetActivePcrBanks;
  model->protocol.SetActivePcrBanks = SetActivePcrBanks;
  model->protocol.GetResultOfSetActivePcrBanks = GetResultOfSetActivePcrBanks;
  // Ownership passes to Keep here, so the protocol is installed through the pointer it returns,
  // not through the emptied model.
  SimTcg2 *kept = Keep(std::move(model));
  InstallProtocol(NewHandle(), EFI_TCG2_PROTOCOL_GUID, &kept->protocol);
  return *kept;
}

}  // namespace simfw
