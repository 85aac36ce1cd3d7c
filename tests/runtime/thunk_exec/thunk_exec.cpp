// Runs the 64-bit thunk for real: a 64-bit process plays the kernel, calls the thunk's entry
// points through its kernel-window address with the UEFI 64-bit convention, and the thunk
// switches to 32-bit compatibility mode to call fake 32-bit firmware services. The thunk's
// memory is one shared mapping seen twice, at a low "physical" address below 1 GiB and at
// that address plus a high offset, as the kernel's window would show it. The kernel's own
// data lives on this process's stack, far above 4 GiB, so every byte the firmware sees
// must have been copied.
//
// Usage: thunk_exec SCENARIO. Prints "PASS SCENARIO" and exits 0 when every check holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "loader/thunk64/thunk64_layout.h"
#include "tests/runtime/thunk_exec/fake_firmware.h"

namespace {

constexpr uint64_t kPhysical = 0x20000000;    // the thunk memory's physical address
constexpr uint64_t kWindow = 0x7F0000000000;  // the kernel window's offset (1 GiB aligned)
constexpr uint64_t kPage = 4096;
constexpr uint64_t kCodeOffset = 0;      // one code page
constexpr uint64_t kDataOffset = kPage;  // the data area, sized for 20 table entries
constexpr uint64_t kDataPages = 18;
constexpr uint64_t kPml4Offset = kDataOffset + kDataPages * kPage;  // the "kernel's" top level
constexpr uint64_t kBytes = kPml4Offset + kPage;
constexpr uint64_t kEntry511 = 0x00000000ABCDE063;
constexpr uint64_t kTablesBytes = (THUNK_TABLES_FIXED_BYTES + 20 * THUNK_TABLE_BYTES_PER_ENTRY + 15) & ~15ull;
constexpr uint8_t kAreaFill = 0x5A;
constexpr uint8_t kKernelFill = 0xEE;

constexpr uint64_t kUnsupported = 0x8000000000000003ull;
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;

uint8_t *Low(uint64_t offset) { return reinterpret_cast<uint8_t *>(kPhysical + offset); }
uint64_t High(uint64_t offset) { return kWindow + kPhysical + offset; }

uint64_t ScratchOffset() { return kDataOffset + kDataPages * kPage - kPage; }
uint64_t SystemTableOffset() { return ScratchOffset() - kTablesBytes; }
uint64_t FrameOffset() { return (High(SystemTableOffset()) - THUNK_FRAME_BELOW_TABLES) & ~15ull; }
uint64_t Floor() { return High(kDataOffset) + THUNK_STACK_RESERVE; }

uint64_t gIdlePml4;  // the kernel's _IdlePML4: its top-level table's physical address

int gFailures = 0;
void Check(bool ok, const std::string &what) {
  if (ok) return;
  ++gFailures;
  std::printf("FAIL: %s\n", what.c_str());
}
template <typename A, typename B>
void CheckEq(A actual, B expected, const std::string &what) {
  if (static_cast<uint64_t>(actual) == static_cast<uint64_t>(expected)) return;
  ++gFailures;
  std::printf("FAIL: %s: 0x%llx, expected 0x%llx\n", what.c_str(), static_cast<unsigned long long>(actual),
              static_cast<unsigned long long>(expected));
}

uint64_t Read64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void Write64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t Read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

char *const kServices[12] = {FakeService0, FakeService1, FakeService2, FakeService3, FakeService4,  FakeService5,
                             FakeService6, FakeService7, FakeService8, FakeService9, FakeService10, FakeService11};
uint32_t gEntry[12];  // entry offsets from the image's slots

bool MapThunkMemory() {
  const int fd = memfd_create("thunk", 0);
  if (fd < 0 || ftruncate(fd, kBytes) != 0) return false;
  for (uint64_t base : {kPhysical, kWindow + kPhysical}) {
    void *p = mmap(reinterpret_cast<void *>(base), kBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p != reinterpret_cast<void *>(base)) return false;
  }
  return true;
}

// What the loader does at start and when it builds the tables, for this fake firmware.
void InstallThunk() {
  const size_t size = Thunk64ImageEnd - Thunk64Image;
  std::memset(Low(0), kAreaFill, kBytes);
  std::memcpy(Low(kCodeOffset), Thunk64Image, size);
  for (int k = 0; k < 12; ++k) gEntry[k] = Read32(Low(kCodeOffset + THUNK_SLOT_GET_TIME + 4 * k));
  std::memset(Low(kCodeOffset), 0, THUNK_FIRMWARE_TABLE_BYTES);
  for (int k = 0; k < 12; ++k) {
    const uint32_t service = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kServices[k]));
    std::memcpy(Low(kCodeOffset + THUNK_SLOT_GET_TIME + 4 * k), &service, 4);
  }
  Write64(Low(kCodeOffset + THUNK_SCRATCH_VIRTUAL), High(ScratchOffset()));
  Write64(Low(kCodeOffset + THUNK_SYSTEM_TABLE_VIRTUAL), High(SystemTableOffset()));
  Write64(Low(kCodeOffset + THUNK_IDLE_PML4_VARIABLE), reinterpret_cast<uint64_t>(&gIdlePml4));
  Write64(reinterpret_cast<uint8_t *>(FrameOffset()) + THUNK_FRAME_BUFFER_FLOOR, Floor());
  std::memset(Low(ScratchOffset()), 0, kPage);
  std::memset(Low(kPml4Offset), 0, kPage);
  Write64(Low(kPml4Offset) + 511 * 8, kEntry511);
  gIdlePml4 = kPhysical + kPml4Offset + 0x18;  // flag bits in the low twelve are ignored
  std::memset(&gFakeScript, 0, sizeof gFakeScript);
  std::memset(&gFakeLog, 0, sizeof gFakeLog);
}

// A service slot, by position in the 32-bit table (GetTime is 0).
enum Slot {
  kGetTime = 0,
  kSetTime,
  kGetWakeupTime,
  kSetWakeupTime,
  kGetVariable = 6,
  kGetNextVariableName,
  kSetVariable,
  kGetNextHighMonotonicCount,
  kResetSystem,
  kUpdateCapsule
};

uint64_t Call(Slot slot, std::vector<uint64_t> arguments) {
  arguments.resize(6, 0xC0FFEE0000000000ull);  // arguments a service does not take are noise
  uint64_t mismatches = ~0ull;
  const uint64_t status = CallThroughThunk(High(kCodeOffset + gEntry[slot]), arguments.data(), &mismatches);
  CheckEq(mismatches, 0, "callee-saved registers changed (one bit per register)");
  return status;
}

uint64_t Address(const void *p) { return reinterpret_cast<uint64_t>(p); }

void Snapshot(int argument, uint32_t bytes) { gFakeScript.snapshotLength[argument] = bytes; }
void Script(int argument, uint32_t offset, const std::vector<uint8_t> &bytes) {
  FakeWrite &w = gFakeScript.writes[gFakeScript.writeCount++];
  w.argument = argument;
  w.offset = offset;
  w.length = static_cast<uint32_t>(bytes.size());
  std::memcpy(w.bytes, bytes.data(), bytes.size());
}
std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}
std::vector<uint8_t> Le(uint64_t value, size_t n) {
  std::vector<uint8_t> v(n);
  std::memcpy(v.data(), &value, n);
  return v;
}
bool SameBytes(const void *a, const std::vector<uint8_t> &b) { return std::memcmp(a, b.data(), b.size()) == 0; }
bool AllBytes(const void *p, size_t n, uint8_t value) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t *>(p)[i] != value) return false;
  return true;
}

// A buffer the firmware was given: below 4 GiB, in the working space between the floor
// and the frame, 16-byte aligned, reached at its physical address.
void CheckBuffer(uint32_t word, const std::string &what) {
  Check(word % 16 == 0, what + ": buffer aligned to 16 bytes");
  Check(word >= (Floor() & THUNK_PHYSICAL_MASK) && word < (FrameOffset() & THUNK_PHYSICAL_MASK),
        what + ": buffer in the working space");
}

// ---- scenarios ------------------------------------------------------------------------

void GetTime() {
  uint8_t time[16], capabilities[12];
  std::memset(time, kKernelFill, sizeof time);
  std::memset(capabilities, kKernelFill, sizeof capabilities);
  Script(0, 0, Pattern(16, 0x10));
  Script(1, 0, Pattern(12, 0x40));  // the firmware writes all twelve; the thunk copies nine
  CheckEq(Call(kGetTime, {Address(time), Address(capabilities)}), 0, "status");
  CheckEq(gFakeLog.calls, 1, "firmware calls");
  CheckEq(gFakeLog.service, kGetTime, "service called");
  CheckBuffer(gFakeLog.words[0], "Time");
  CheckBuffer(gFakeLog.words[1], "Capabilities");
  Check(gFakeLog.words[1] < gFakeLog.words[0], "buffers are taken downward in argument order");
  Check(SameBytes(time, Pattern(16, 0x10)), "Time copied out");
  Check(SameBytes(capabilities, Pattern(9, 0x40)) && AllBytes(capabilities + 9, 3, kKernelFill),
        "Capabilities: nine bytes copied out");
  // The firmware ran in 32-bit code with flat data, its arguments below the lowest buffer.
  CheckEq(gFakeLog.cs, THUNK_USER_CODE32, "code selector");
  CheckEq(gFakeLog.ds, THUNK_USER_DATA, "DS");
  CheckEq(gFakeLog.es, THUNK_USER_DATA, "ES");
  CheckEq(gFakeLog.ss, THUNK_USER_DATA, "SS");
  CheckEq(gFakeLog.argumentWords % 16, 0, "argument words aligned");
  Check(gFakeLog.argumentWords + 8 <= gFakeLog.words[1], "argument words below the buffers");
  Check(gFakeLog.argumentWords >= (High(kDataOffset) & THUNK_PHYSICAL_MASK), "argument words in the data area");
  // The scratch top level holds the kernel's upper-half entry at 0 and 511.
  CheckEq(Read64(Low(ScratchOffset())), kEntry511, "scratch entry 0");
  CheckEq(Read64(Low(ScratchOffset()) + 511 * 8), kEntry511, "scratch entry 511");
  Check(AllBytes(Low(ScratchOffset()) + 8, 510 * 8, 0), "the rest of the scratch page untouched");
  const uint8_t *frame = reinterpret_cast<const uint8_t *>(FrameOffset());
  CheckEq(Read64(frame + THUNK_FRAME_LOADED_CR3), kPhysical + ScratchOffset(), "CR3 loaded with the scratch page");
  CheckEq(Read64(frame + THUNK_FRAME_RESTORED_CR3), THUNK_USER_KERNEL_CR3, "the kernel's CR3 put back");
}

void StatusWidening() {
  const struct {
    uint32_t firmware;
    uint64_t kernel;
  } cases[] = {{0, 0},
               {0x8000000E, 0x800000000000000Eull},
               {0x80000003, 0x8000000000000003ull},
               {4, 4},
               {0x7FFFFFFF, 0x7FFFFFFF}};
  for (const auto &c : cases) {
    InstallThunk();
    gFakeScript.status = c.firmware;
    uint8_t time[16];
    CheckEq(Call(kGetTime, {Address(time), 0}), c.kernel, "status " + std::to_string(c.firmware));
    CheckEq(gFakeLog.words[1], 0, "a null Capabilities stays null");
  }
}

const char16_t kName[] = u"Boot0001";  // 18 bytes with the terminator
const uint8_t kGuid[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                           0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
uint32_t FramePhysical() { return static_cast<uint32_t>(FrameOffset() & THUNK_PHYSICAL_MASK); }

// DataSize 0 and no Data: the size goes in and out, Data stays null. Buffers are rounded
// to 16 bytes and taken downward from the frame in argument order.
void GetVariableSizing() {
  uint32_t attributes = 0;
  uint64_t dataSize = 0;
  for (int a = 0; a < 4; ++a) Snapshot(a, 32);
  Script(2, 0, Le(7, 4));
  Script(3, 0, Le(0x20, 4));
  gFakeScript.status = 0x80000005;
  const uint64_t status =
      Call(kGetVariable, {Address(kName), Address(kGuid), Address(&attributes), Address(&dataSize), 0});
  CheckEq(status, 0x8000000000000005ull, "buffer-too-small widened");
  CheckEq(gFakeLog.service, kGetVariable, "service called");
  const uint32_t frame = FramePhysical();
  CheckEq(gFakeLog.words[0], frame - 32, "VariableName: 18 bytes in a 32-byte buffer");
  CheckEq(gFakeLog.words[1], frame - 48, "VendorGuid below it");
  CheckEq(gFakeLog.words[2], frame - 64, "Attributes");
  CheckEq(gFakeLog.words[3], frame - 80, "DataSize");
  CheckEq(gFakeLog.words[4], 0, "a null Data passes 0");
  CheckEq(gFakeLog.argumentWords, frame - 112, "argument words below the lowest buffer, aligned");
  Check(std::memcmp(gFakeLog.snapshots[0], kName, sizeof kName) == 0, "the name copied in with its terminator");
  Check(AllBytes(gFakeLog.snapshots[0] + sizeof kName, 32 - sizeof kName, kAreaFill), "and nothing after it");
  Check(std::memcmp(gFakeLog.snapshots[1], kGuid, 16) == 0, "the GUID copied in");
  CheckEq(Read32(gFakeLog.snapshots[3]), 0, "DataSize copied in");
  CheckEq(attributes, 7, "Attributes copied out");
  CheckEq(dataSize, 0x20, "DataSize copied out");
}

// Data is an out buffer of the size DataSize held at the call; that many bytes come back
// even when the firmware reports fewer. An out buffer starts as the caller's bytes, so
// what the firmware leaves alone comes back unchanged.
void GetVariableData() {
  uint32_t attributes = 0;
  uint64_t dataSize = 24;
  uint8_t data[40];
  std::memset(data, kKernelFill, sizeof data);
  Snapshot(3, 4);
  Snapshot(4, 24);
  Script(2, 0, Le(7, 4));
  Script(4, 0, Pattern(10, 0x30));
  Script(3, 0, Le(10, 4));
  const uint64_t status =
      Call(kGetVariable, {Address(kName), Address(kGuid), Address(&attributes), Address(&dataSize), Address(data)});
  CheckEq(status, 0, "status");
  CheckEq(Read32(gFakeLog.snapshots[3]), 24, "DataSize copied in");
  Check(AllBytes(gFakeLog.snapshots[4], 24, kKernelFill), "an out buffer starts as the caller's bytes");
  CheckBuffer(gFakeLog.words[4], "Data");
  CheckEq(gFakeLog.words[4], FramePhysical() - 80 - 32, "Data: 24 bytes in a 32-byte buffer");
  Check(SameBytes(data, Pattern(10, 0x30)), "the firmware's 10 bytes of Data copied out");
  Check(AllBytes(data + 10, 30, kKernelFill), "the rest as it was");
  CheckEq(dataSize, 10, "the firmware's DataSize copied out");
  CheckEq(attributes, 7, "Attributes copied out");

  // A failing call that writes nothing hands back nothing of the previous call's results.
  gFakeScript.writeCount = 0;
  gFakeScript.status = 0x8000000E;
  uint32_t missingAttributes = 0;
  uint64_t missingSize = 24;
  uint8_t missing[24];
  std::memset(missing, kKernelFill, sizeof missing);
  CheckEq(Call(kGetVariable,
               {Address(kName), Address(kGuid), Address(&missingAttributes), Address(&missingSize), Address(missing)}),
          0x800000000000000Eull, "not found widened");
  CheckEq(missingAttributes, 0, "Attributes left as the caller had it");
  CheckEq(missingSize, 24, "DataSize left as the caller had it");
  Check(AllBytes(missing, sizeof missing, kKernelFill), "Data left as the caller had it");
}

// SetVariable passes Attributes and DataSize as values; with DataSize 0 nothing is copied.
void SetVariable() {
  const struct {
    uint64_t attributes;
    uint64_t size;
  } cases[] = {{0xFFFFFFFF00000007ull, 0}, {7, 5}};
  for (const auto &c : cases) {
    InstallThunk();
    uint8_t data[16];
    std::memset(data, kKernelFill, sizeof data);
    std::memcpy(data, "hello", 5);
    Snapshot(4, 16);
    const std::string what = "DataSize " + std::to_string(c.size);
    CheckEq(Call(kSetVariable, {Address(kName), Address(kGuid), c.attributes, c.size, Address(data)}), 0, what);
    CheckEq(gFakeLog.words[2], 7, what + ": Attributes, low half");
    CheckEq(gFakeLog.words[3], c.size, what + ": DataSize");
    Check(gFakeLog.words[4] != 0, what + ": Data is passed");
    if (c.size) Check(std::memcmp(gFakeLog.snapshots[4], "hello", 5) == 0, what + ": Data copied in");
    // Between the argument words and the frame lie only the words and the buffers.
    size_t copied = 0;
    for (uint32_t at = gFakeLog.argumentWords; at < FramePhysical(); ++at)
      copied += *reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at)) == kKernelFill;
    CheckEq(copied, 0, what + ": bytes of the kernel's buffer beyond DataSize below 4 GiB");
  }
}

// ResetStatus is a status: a negative one keeps its error bit in 32 bits.
void ResetSystem() {
  const struct {
    uint64_t status;
    uint32_t word;
  } cases[] = {{0x8000000000000005ull, 0x80000005},
               {5, 5},
               {0x8000000000000012ull, 0x80000012},
               {0x0000000080000001ull, 0x80000001}};
  for (const auto &c : cases) {
    InstallThunk();
    const char16_t reason[] = u"ab";
    Snapshot(3, 6);
    CheckEq(Call(kResetSystem, {2, c.status, sizeof reason, Address(reason)}), 0, "status");
    CheckEq(gFakeLog.service, kResetSystem, "service called");
    CheckEq(gFakeLog.words[0], 2, "ResetType");
    CheckEq(gFakeLog.words[1], c.word, "ResetStatus");
    CheckEq(gFakeLog.words[2], sizeof reason, "DataSize");
    Check(std::memcmp(gFakeLog.snapshots[3], reason, sizeof reason) == 0, "ResetData copied in");
  }
  InstallThunk();
  Call(kResetSystem, {0, 0, 0, 0});
  CheckEq(gFakeLog.words[3], 0, "no ResetData");
}

// The name buffer has the size VariableNameSize points to; all three go in and out.
void GetNextVariableName() {
  uint64_t size = 16;
  char16_t name[16] = u"Boot0000";
  uint8_t guid[16];
  std::memcpy(guid, kGuid, 16);
  uint8_t expectedTail[16];
  std::memcpy(expectedTail, reinterpret_cast<uint8_t *>(name) + 16, 16);
  Snapshot(0, 4);
  Snapshot(1, 16);
  Snapshot(2, 16);
  Script(0, 0, Le(18, 4));
  Script(1, 0, Pattern(16, 0x61));
  Script(2, 0, Pattern(16, 0x80));
  CheckEq(Call(kGetNextVariableName, {Address(&size), Address(name), Address(guid)}), 0, "status");
  CheckEq(Read32(gFakeLog.snapshots[0]), 16, "VariableNameSize copied in");
  Check(std::memcmp(gFakeLog.snapshots[1], u"Boot0000", 16) == 0, "VariableName copied in");
  Check(std::memcmp(gFakeLog.snapshots[2], kGuid, 16) == 0, "VendorGuid copied in");
  CheckEq(size, 18, "VariableNameSize copied out");
  Check(SameBytes(name, Pattern(16, 0x61)), "16 bytes of VariableName copied out");
  Check(std::memcmp(reinterpret_cast<uint8_t *>(name) + 16, expectedTail, 16) == 0, "and no more");
  Check(SameBytes(guid, Pattern(16, 0x80)), "VendorGuid copied out");
}

void WakeupTime() {
  uint64_t enabled = ~0ull, pending = ~0ull;
  uint8_t time[16] = {};
  Script(0, 0, {1});
  Script(1, 0, {0});
  Script(2, 0, Pattern(16, 1));
  CheckEq(Call(kGetWakeupTime, {Address(&enabled), Address(&pending), Address(time)}), 0, "GetWakeupTime");
  CheckEq(gFakeLog.service, kGetWakeupTime, "GetWakeupTime called");
  CheckEq(enabled, 0xFFFFFFFFFFFFFF01ull, "Enabled: one byte copied out");
  CheckEq(pending, 0xFFFFFFFFFFFFFF00ull, "Pending: one byte copied out");
  Check(SameBytes(time, Pattern(16, 1)), "Time copied out");

  InstallThunk();
  Snapshot(1, 16);
  CheckEq(Call(kSetWakeupTime, {0xFFFFFF0000000001ull, Address(time)}), 0, "SetWakeupTime");
  CheckEq(gFakeLog.service, kSetWakeupTime, "SetWakeupTime called");
  CheckEq(gFakeLog.words[0], 1, "Enable: low half");
  Check(SameBytes(gFakeLog.snapshots[1], Pattern(16, 1)), "Time copied in");

  InstallThunk();
  Snapshot(0, 16);
  CheckEq(Call(kSetTime, {Address(time)}), 0, "SetTime");
  CheckEq(gFakeLog.service, kSetTime, "SetTime called");
  Check(SameBytes(gFakeLog.snapshots[0], Pattern(16, 1)), "SetTime's Time copied in");
}

void MonotonicCount() {
  uint64_t count = ~0ull;
  Script(0, 0, Le(0x12345678, 4));
  CheckEq(Call(kGetNextHighMonotonicCount, {Address(&count)}), 0, "status");
  CheckEq(gFakeLog.service, kGetNextHighMonotonicCount, "service called");
  CheckEq(count, 0xFFFFFFFF12345678ull, "four bytes copied out");
}

// UpdateCapsule answers at once; a service the firmware lacks is unsupported.
void WithoutFirmwareCall() {
  CheckEq(Call(kUpdateCapsule, {1, 2, 3}), 0, "UpdateCapsule");
  CheckEq(gFakeLog.calls, 0, "UpdateCapsule calls nothing");
  std::memset(Low(kCodeOffset + THUNK_SLOT_GET_TIME), 0, 4);
  uint8_t time[16];
  CheckEq(Call(kGetTime, {Address(time), 0}), kUnsupported, "GetTime without a firmware function");
  CheckEq(gFakeLog.calls, 0, "nothing called");
}

// Buffers must leave the firmware's stack its room: the largest Data that fits is taken,
// one byte more is refused before anything is called.
void BufferRoom() {
  static uint8_t data[0x20000];
  const uint64_t room = FrameOffset() - Floor();
  const uint64_t largest = room - 32 - 16;  // below the name's and the GUID's buffers
  const struct {
    uint64_t size;
    uint64_t status;
    uint32_t calls;
  } cases[] = {
      {largest, 0, 1}, {largest + 1, kOutOfResources, 0}, {0x10000, kOutOfResources, 0}, {~0ull, kOutOfResources, 0}};
  for (const auto &c : cases) {
    InstallThunk();
    char what[40];
    std::snprintf(what, sizeof what, "DataSize 0x%llx", static_cast<unsigned long long>(c.size));
    CheckEq(Call(kSetVariable, {Address(kName), Address(kGuid), 7, c.size, Address(data)}), c.status, what);
    CheckEq(gFakeLog.calls, c.calls, std::string(what) + ": firmware calls");
  }
  // A name with no terminator within the room is refused too.
  InstallThunk();
  static char16_t endless[0x10000];
  std::fill(std::begin(endless), std::end(endless), u'x');
  uint64_t dataSize = 0;
  CheckEq(Call(kGetVariable, {Address(endless), Address(kGuid), 0, Address(&dataSize), 0}), kOutOfResources,
          "unterminated name");
  CheckEq(gFakeLog.calls, 0, "unterminated name: firmware calls");
}

const std::map<std::string, std::function<void()>> kScenarios = {
    {"get-time", GetTime},
    {"status-widening", StatusWidening},
    {"get-variable-sizing", GetVariableSizing},
    {"get-variable-data", GetVariableData},
    {"set-variable", SetVariable},
    {"reset-system", ResetSystem},
    {"get-next-variable-name", GetNextVariableName},
    {"wakeup-time", WakeupTime},
    {"monotonic-count", MonotonicCount},
    {"without-firmware-call", WithoutFirmwareCall},
    {"buffer-room", BufferRoom},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || !kScenarios.count(argv[1])) {
    std::printf("usage: thunk_exec SCENARIO; scenarios:");
    for (const auto &s : kScenarios) std::printf(" %s", s.first.c_str());
    std::printf("\n");
    return 2;
  }
  if (!MapThunkMemory()) {
    std::printf("FAIL: cannot map the thunk memory at 0x%llx and in the window\n",
                static_cast<unsigned long long>(kPhysical));
    return 1;
  }
  InstallThunk();
  kScenarios.at(argv[1])();
  if (gFailures) return 1;
  std::printf("PASS %s\n", argv[1]);
  return 0;
}
