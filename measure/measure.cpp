// The TCG2 protocol, looked up once a boot, and the EV_IPL events logged through it.
#include "measure/measure.h"

#include "arch/image_state.h"
#include "console/console.h"
#include "efi/protocols/tcg2.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/physical.h"
#include "firmware/text.h"

namespace {

struct MeasureState {
  bool probed;
  EFI_TCG2_PROTOCOL *tcg2;  // null: no TPM to measure into
  bool failureTold;
};
IMAGE_STATE constinit MeasureState gMeasure = {};

// Counted to the start of Event, since sizeof would also include the placeholder element the
// description overwrites.
constexpr UINT32 kEventHeaderEnd = __builtin_offsetof(EFI_TCG2_EVENT, Event);

EFI_TCG2_PROTOCOL *ProbeTcg2() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface)) || !interface) return nullptr;
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);
  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability = {};
  capability.Size = sizeof capability;
  // A protocol that cannot answer, or answers that no TPM is there, has nothing to measure into.
  if (EFI_ERROR(tcg2->GetCapability(tcg2, &capability)) || !capability.TPMPresentFlag) return nullptr;
  return tcg2;
}

EFI_TCG2_PROTOCOL *Tcg2() {
  // After boot services are left there is no firmware to measure with.
  if (!gBS) return nullptr;
  if (!gMeasure.probed) {
    // Set before the probe's result is known, so a missing TPM is remembered as null and the
    // firmware is not asked again at each measurement.
    gMeasure.probed = true;
    gMeasure.tcg2 = ProbeTcg2();
  }
  return gMeasure.tcg2;
}

// Builds the variable-length event record in pool memory and has the firmware hash the data,
// extend the PCR and log the event in one call. The description only labels the log entry; the
// digest covers the size bytes at bytes. The record is freed on return.
[[nodiscard]] EFI_STATUS LogExtend(EFI_TCG2_PROTOCOL *tcg2, UINT32 pcr, const CHAR8 *description, const void *bytes,
                                   UINT64 size) {
  const UINTN textSize = StrLength(description) + 1;
  // textSize includes the NUL, so "boot mode" adds 10 bytes to the header.
  const UINTN eventSize = kEventHeaderEnd + textSize;
  PoolPtr<UINT8> record = PoolPtr<UINT8>::Allocate(eventSize);
  if (!record) return EFI_OUT_OF_RESOURCES;
  auto *event = reinterpret_cast<EFI_TCG2_EVENT *>(record.Get());
  event->Size = static_cast<UINT32>(eventSize);
  event->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  event->Header.PCRIndex = pcr;
  event->Header.EventType = EV_IPL;
  MemCopy(record.Get() + kEventHeaderEnd, description, textSize);
  // Some firmware refuses a null buffer even with no bytes to hash.
  static const UINT8 kNothing = 0;
  const void *data = size ? bytes : &kNothing;
  return tcg2->HashLogExtendEvent(tcg2, 0, PtrToPhys(data), size, event);
}

}  // namespace

bool MeasureAvailable() { return Tcg2() != nullptr; }

// Returns no status: a failure goes to MeasureFailed and the caller carries on. A null pointer is
// an error only when size is nonzero; with size 0 LogExtend substitutes its own byte address.
void MeasureBytes(UINT32 pcr, const CHAR8 *description, const void *bytes, UINT64 size) {
  EFI_TCG2_PROTOCOL *tcg2 = Tcg2();
  if (!tcg2) return;
  const EFI_STATUS status =
      (size && !bytes) ? EFI_INVALID_PARAMETER : LogExtend(tcg2, pcr, description ? description : "", bytes, size);
  if (EFI_ERROR(status)) MeasureFailed(status);
}

void MeasureFile(const CHAR8 *path, const void *bytes, UINT64 size) {
  MeasureBytes(MEASURE_PCR_FILES, path, bytes, size);
}

// The two events extend the same PCR, whose final value depends on their order, so swapping them
// would change it for an unchanged boot. A null command line is measured as an empty one, which
// still logs an event.
void MeasureKernelCommandLine(const CHAR8 *commandLine, UINT32 bootMode) {
  if (!MeasureAvailable()) return;
  const CHAR8 *line = commandLine ? commandLine : "";
  MeasureBytes(MEASURE_PCR_SETTINGS, "kernel command line", line, StrLength(line));
  // Shifts fix the byte order whatever the machine's own: 0x00000102 is hashed as 02 01 00 00.
  const UINT8 word[4] = {static_cast<UINT8>(bootMode), static_cast<UINT8>(bootMode >> 8),
                         static_cast<UINT8>(bootMode >> 16), static_cast<UINT8>(bootMode >> 24)};
  MeasureBytes(MEASURE_PCR_SETTINGS, "boot mode", word, sizeof word);
}

// MeasureOpenFile reports its read failures here too, so one flag covers both kinds and only the
// first status is shown.
void MeasureFailed(EFI_STATUS status) {
  if (gMeasure.failureTold) return;
  gMeasure.failureTold = true;
  ConsolePrint("The boot cannot be measured into the TPM (status 0x%x)\n", status);
}
