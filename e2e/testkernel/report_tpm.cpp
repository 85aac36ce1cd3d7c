/*
 * Reads two PCRs straight from the TPM's registers and prints their SHA-256 digests. ReportTpm
 * runs only when the command line asks for it, looks for a device, takes locality 0, and has
 * ReadPcr build each command and check each response. Execute carries the bytes through the FIFO,
 * waiting on status bits between the steps. The locality must be held before the first command,
 * and it is given up after the last, also when a read fails.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/command_line.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"

namespace {

// Locality 0 of the TIS register block and the registers used here.
constexpr uint64_t kTisBase = 0xFED40000;
constexpr uint32_t kAccess = 0x00;   // 8 bits
constexpr uint32_t kStatus = 0x18;   // 32 bits
constexpr uint32_t kFifo = 0x24;     // 8 bits at a time
constexpr uint32_t kDidVid = 0xF00;  // 32 bits

constexpr uint8_t kAccessRequestUse = 0x02;
constexpr uint8_t kAccessActiveLocality = 0x20;
constexpr uint8_t kAccessRegisterValid = 0x80;
constexpr uint32_t kStatusValid = 0x80;
constexpr uint32_t kStatusCommandReady = 0x40;
constexpr uint32_t kStatusGo = 0x20;
constexpr uint32_t kStatusDataAvailable = 0x10;
constexpr uint32_t kStatusExpect = 0x08;

// The TPM answers in milliseconds; a poll is one register read.
constexpr uint64_t kPolls = 50000000;

constexpr uint16_t kTagNoSessions = 0x8001;
constexpr uint32_t kCommandPcrRead = 0x0000017E;
constexpr uint16_t kAlgorithmSha256 = 0x000B;
constexpr size_t kDigestSize = 32;
// tag, size, code; one selection of 3 bytes.
constexpr size_t kCommandSize = 10 + 4 + 2 + 1 + 3;
// header, update counter, the selection, one digest.
constexpr size_t kResponseSize = 10 + 4 + (4 + 2 + 1 + 3) + (4 + 2 + kDigestSize);

// The pointers are volatile because every access acts on the device: repeated reads must not be
// merged, nor writes dropped.
volatile uint8_t *Register8(uint32_t offset) { return At<volatile uint8_t>(kTisBase + offset); }
volatile uint32_t *Register32(uint32_t offset) { return At<volatile uint32_t>(kTisBase + offset); }

// The number of polls is bounded, so a device that never reaches the state gives false instead of
// a hang.
bool WaitStatus(uint32_t mask, uint32_t value) {
  for (uint64_t i = 0; i < kPolls; ++i)
    if ((*Register32(kStatus) & mask) == value) return true;
  return false;
}

// Reads of all ones are what an address with no device behind it typically gives, so they count as
// no TPM, as does an ID of 0.
bool TpmThere() {
  const uint8_t access = *Register8(kAccess);
  const uint32_t id = *Register32(kDidVid);
  return access != 0xFF && (access & kAccessRegisterValid) && id != 0 && id != 0xFFFFFFFF;
}

bool TakeLocality() {
  *Register8(kAccess) = kAccessRequestUse;
  for (uint64_t i = 0; i < kPolls; ++i) {
    const uint8_t access = *Register8(kAccess);
    // The active bit counts only while the register says that its content is valid, so both must
    // be set in the same read.
    if ((access & (kAccessRegisterValid | kAccessActiveLocality)) == (kAccessRegisterValid | kAccessActiveLocality))
      return true;
  }
  return false;
}

// TPM fields are big-endian, so the high byte goes first: Put32 writes 0x0000017E as 00 00 01 7E.
void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t *p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

// One command and its response through the FIFO; the response's length, or 0.
size_t Execute(const uint8_t *command, size_t length, uint8_t *response, size_t room) {
  *Register32(kStatus) = kStatusCommandReady;
  if (!WaitStatus(kStatusCommandReady, kStatusCommandReady)) return 0;
  for (size_t i = 0; i < length; ++i) *Register8(kFifo) = command[i];
  if (!WaitStatus(kStatusValid | kStatusExpect, kStatusValid)) return 0;  // it wants no more bytes
  *Register32(kStatus) = kStatusGo;
  size_t got = 0;
  // Only the 10-byte header is certain at first; the real total replaces this once the size field
  // has arrived.
  size_t total = 10;
  while (got < total) {
    if (!WaitStatus(kStatusValid | kStatusDataAvailable, kStatusValid | kStatusDataAvailable)) return 0;
    response[got++] = *Register8(kFifo);
    // Bytes 2 to 5 hold the response's size, so it is complete after six. It must cover the header
    // and fit the caller's buffer before more bytes are stored.
    if (got == 6) {
      total = Get32(response + 2);
      if (total < 10 || total > room) return 0;
    }
  }
  *Register32(kStatus) = kStatusCommandReady;  // back to idle
  return got;
}

bool ReadPcr(uint32_t pcr, uint8_t (&digest)[kDigestSize]) {
  uint8_t command[kCommandSize] = {};
  Put16(command, kTagNoSessions);
  Put32(command + 2, kCommandSize);
  Put32(command + 6, kCommandPcrRead);
  Put32(command + 10, 1);
  Put16(command + 14, kAlgorithmSha256);
  command[16] = 3;
  // The selection is a bitmap with eight PCRs to a byte: PCR 8 sets bit 0 of command[18], giving
  // 0x01, and PCR 9 sets bit 1, giving 0x02.
  command[17 + pcr / 8] = static_cast<uint8_t>(1u << (pcr % 8));
  uint8_t response[128];
  const size_t length = Execute(command, sizeof command, response, sizeof response);
  if (!Check(length != 0, "tpm: no answer to PCR_Read")) return false;
  // The response code sits at offset 6, inside the 10 bytes that a nonzero length guarantees. It
  // is tested first because an error response may carry nothing else.
  if (!Check(Get32(response + 6) == 0, "tpm: PCR_Read failed")) return false;
  // A bank the TPM does not keep comes back with no digest.
  if (!Check(length == kResponseSize && Get32(response + 24) == 1 && Get16(response + 28) == kDigestSize,
             "tpm: PCR_Read gave no SHA-256 digest"))
    return false;
  // The exact length, 10 + 4 + 10 + 38 = 62, is already checked, so the selection at 14 and the
  // digest at 30 to 61 lie within what was received.
  const uint8_t *selection = response + 14;
  if (!Check(Get32(selection) == 1 && Get16(selection + 4) == kAlgorithmSha256 &&
                 selection[7 + pcr / 8] == static_cast<uint8_t>(1u << (pcr % 8)),
             "tpm: PCR_Read answered another selection"))
    return false;
  for (size_t i = 0; i < kDigestSize; ++i) digest[i] = response[30 + i];
  return true;
}

}  // namespace

void ReportTpm(const BootArgs &args) {
  char value[8];
  if (!CommandLineValue(args.commandLine, "testkernel-tpm", value, sizeof value)) return;
  // A missing TPM is reported as such and is not a failure.
  if (!TpmThere()) {
    ReportLine("tpm absent");
    return;
  }
  if (!Check(TakeLocality(), "tpm: locality 0 cannot be taken")) return;
  for (uint32_t pcr = 8; pcr <= 9; ++pcr) {
    uint8_t digest[kDigestSize];
    // Leaves the loop and not the function, so that locality 0 is still given up below.
    if (!ReadPcr(pcr, digest)) break;
    LineBegin("tpm");
    PutField("pcr");
    PutDecimal(pcr);
    PutField("sha256");
    PutHexBytes(digest, sizeof digest);
    LineEnd();
  }
  *Register8(kAccess) = kAccessActiveLocality;  // gives locality 0 up
}
