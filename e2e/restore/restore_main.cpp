// The restore code of the harness's hibernation images. The loader copies it to the page
// the image's header names and jumps in with boot services gone; it checks what it was
// handed the way the kernel's own restore code relies on it (the header copy, the restore
// code's checksum, the decrypted image, the hand-off records, the moved runtime services)
// and reports on the debug console in the test kernel's form ("KERNEL: ..." lines, the
// device tree as a "dt" block), then powers the machine off.
#include "e2e/qemu_debug_ports.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/hex_block.h"
#include "e2e/testkernel/port_io.h"
#include "tools/lib/restore_stub_layout.h"

using restore_stub::Expectations;

// Filled in by mkhibernate; the magic tells it the block is there.
extern "C" __attribute__((section(".restore.block"), used))
Expectations gExpectations = {restore_stub::kExpectationsMagic, 0, 0, 0, 0, 0, 0, {}};

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kSignature = 0x73696D65;
constexpr uint32_t kRecordEnd = 0x686F0000, kRecordGraphics = 0x686F0001, kRecordChain = 0x686F0002,
                   kRecordMemoryMap = 0x686F0003, kRecordDeviceTree = 0x686F0004, kRecordKeyStore = 0x686F0006;
constexpr uint32_t kGraphicsRecordSize = 748;
constexpr uint32_t kProgressStateSize = 722;
constexpr uint64_t kMemoryRuntime = 0x8000000000000000ull;
constexpr uint32_t kEflagsInterrupts = 0x200;
// Offsets in the 32-bit system and runtime-services tables.
constexpr uint32_t kSystemTableRuntimeServices = 56;
constexpr uint32_t kRuntimeGetTime = 24, kRuntimeGetVariable = 48, kRuntimeResetSystem = 64;
constexpr uint32_t kTableHeaderSize = 12;
constexpr uint32_t kSystemTable64Size = 120, kSystemTable64RuntimeServices = 88;
constexpr uint64_t kKernelWindow = 0xFFFFFF8000000000ull;
constexpr uint64_t kKernelPhysicalMask = 0x3FFFFFFF;

constinit int gFailures = 0;

uint32_t Read32(uint32_t address) { return *reinterpret_cast<const volatile uint32_t *>(address); }
uint64_t Read64(uint32_t address) { return Read32(address) | static_cast<uint64_t>(Read32(address + 4)) << 32; }
const uint8_t *Bytes(uint32_t address) { return reinterpret_cast<const uint8_t *>(address); }

bool Same(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void Fail(const char *what, uint64_t value) {
  ++gFailures;
  LineBegin("FAIL restore ");
  PutText(what);
  PutField("value");
  PutText("0x");
  PutHex(value, 8);
  LineEnd();
}

[[noreturn]] void PowerOff(uint32_t runtime) {
  ReportLine(gFailures ? "restore done failures=yes" : "restore done failures=no");
  if (runtime) {
    using ResetSystem = void (*)(uint32_t type, uint32_t status, uint32_t size, void *data);
    const auto reset = reinterpret_cast<ResetSystem>(Read32(runtime + kRuntimeResetSystem));
    if (reset) reset(2, 0, 0, nullptr);  // shutdown
  }
  PortWrite32(kDebugExitPort, gFailures ? 1 : 0);
  HaltForever();
}

// The header copy: the loader's own fields and the restore code's checksum, summed as the
// loader does it over the pages this code runs in.
void CheckHeader(uint32_t header) {
  const uint32_t signature = Read32(header + 0x58);
  const uint32_t restoreBase = Read32(header + 0x10) * kPage, pages = Read32(header + 0x20);
  const uint64_t sampleBase = Read64(header + 0x18);
  uint32_t sum = 0;
  for (uint32_t page = 0; page < pages; ++page)
    sum += Read32(restoreBase + page * kPage + static_cast<uint32_t>((page + sampleBase) & 0x3FF) * 4);
  LineBegin("restore header");
  PutField("signature");
  PutText("0x");
  PutHex(signature, 8);
  PutField("checksum");
  PutText(sum == Read32(header + 0x40) ? "valid" : "wrong");
  PutField("wake");
  PutText("0x");
  PutHex(Read32(header + 0x9C), 8);
  PutField("graphics");
  PutDecimal(Read32(header + 0xB0));
  PutField("handoffPages");
  PutDecimal(Read32(header + 0xA4));
  LineEnd();
  if (signature != kSignature) Fail("header signature", signature);
  if (sum != Read32(header + 0x40)) Fail("restore code checksum", Read32(header + 0x40));
}

// What was encrypted came out as the kernel wrote it.
void CheckImage(uint32_t header) {
  const Expectations &e = gExpectations;
  const uint64_t size = Read64(header + 0x08);
  const uint32_t crc = Crc32(Bytes(header + e.checkedOffset), e.checkedLength);
  LineBegin("restore image");
  PutField("size");
  PutDecimal(size);
  PutField("encrypted");
  PutText(e.flags & restore_stub::kFlagEncrypted ? "yes" : "no");
  PutField("crc32");
  PutText(crc == e.checkedCrc32 ? "same" : "different");
  LineEnd();
  if (size != e.imageSize) Fail("image size", size);
  if (crc != e.checkedCrc32) Fail("decrypted image", crc);
}

// A colour preview leaves the screen above the progress bar exactly as the image's maker
// computed it through the description's colour tables; a grey or missing preview cannot.
void CheckColourScreen(uint32_t data) {
  const uint32_t base = Read32(data), rowBytes = Read32(data + 8), width = Read32(data + 12);
  const uint32_t height = Read32(data + 16);
  const uint32_t rows =
      height > restore_stub::kProgressBarFromBottom ? height - restore_stub::kProgressBarFromBottom : 0;
  // The screen's rows one after another, as the maker's CRC-32 takes them.
  const bool packed = base && rows && rowBytes == width * 4 && Read32(data + 20) == 32;
  const uint32_t crc = packed ? Crc32(Bytes(base), rowBytes * rows) : 0;
  const bool same = packed && crc == gExpectations.colourScreenCrc32;
  LineBegin("restore screen");
  PutField("rows");
  PutDecimal(rows);
  PutField("colour");
  PutText(same ? "expected" : "unexpected");
  LineEnd();
  if (!same) Fail("colour preview on screen", crc);
}

void ReportGraphics(uint32_t data) {
  LineBegin("restore graphics");
  PutField("base");
  PutText("0x");
  PutHex(Read32(data), 8);
  // The graphics-restore status, -1 when the platform reported none.
  PutField("status");
  if (Read32(data + 4) == 0xFFFFFFFFu)
    PutText("none");
  else
    PutDecimal(Read32(data + 4));
  PutField("rowBytes");
  PutDecimal(Read32(data + 8));
  PutField("width");
  PutDecimal(Read32(data + 12));
  PutField("height");
  PutDecimal(Read32(data + 16));
  PutField("depth");
  PutDecimal(Read32(data + 20));
  // The progress bar's saved background: bytes of the picture under the bar, none of them
  // 0 when the preview was drawn there (its greys start at about 103), all 0 on black.
  uint32_t saved = 0;
  for (uint32_t i = 0; i < kProgressStateSize; ++i) saved += Bytes(data + 24)[i] != 0;
  PutField("progressNonZero");
  PutDecimal(saved);
  LineEnd();
  if (gExpectations.flags & restore_stub::kFlagColourPreview) CheckColourScreen(data);
}

// The firmware's map, runtime descriptors only: every descriptor of the loader's size
// must carry the runtime attribute.
void ReportMemoryMap(uint32_t data, uint32_t length) {
  uint32_t descriptorSize = 0;
  static constexpr uint32_t kSizes[] = {48, 40};
  for (uint32_t size : kSizes) {
    if (!length || length % size) continue;
    bool all = true;
    for (uint32_t at = 0; at < length; at += size) all = all && (Read64(data + at + 32) & kMemoryRuntime);
    if (all) {
      descriptorSize = size;
      break;
    }
  }
  LineBegin("restore mmap");
  PutField("bytes");
  PutDecimal(length);
  PutField("descriptorSize");
  PutDecimal(descriptorSize);
  PutField("runtime");
  PutText(descriptorSize ? "all" : "not-all");
  LineEnd();
  if (!descriptorSize) Fail("memory map", length);
}

// The key store's records as the test kernel reports them: a chain of 48-byte headers
// (next offset, type, kind, identifier, data length) each followed by its data, rounded up
// to 8; the data only as its length and CRC-32, so no secret reaches the report.
void ReportKeyStoreRecords(uint32_t store, uint32_t size) {
  constexpr uint32_t kHeader = 48;
  uint32_t at = 0, count = 0;
  for (;;) {
    if (size - at < kHeader) {
      Fail("key store record header past the store", at);
      return;
    }
    const uint32_t r = store + at, next = Read32(r), length = Read32(r + 44);
    if (length > size - at - kHeader) {
      Fail("key store record data past the store", at);
      return;
    }
    LineBegin("restore keystore-record");
    PutField("offset");
    PutDecimal(at);
    PutField("next");
    PutDecimal(next);
    PutField("type");
    PutDecimal(Read32(r + 4));
    PutField("kind");
    PutDecimal(Read32(r + 8));
    PutField("uuid");
    PutHexBytes(Bytes(r + 12), 16);
    PutField("length");
    PutDecimal(length);
    PutField("crc32");
    PutText("0x");
    PutHex(Crc32(Bytes(r + kHeader), length), 8);
    LineEnd();
    ++count;
    const uint32_t end = at + ((length + kHeader + 7) & ~7u);
    if (!next) {
      if (end != size) Fail("key store ends after its last record", end);
      break;
    }
    if (next != end || end >= size) {
      Fail("key store next offset", next);
      return;
    }
    at = next;
  }
  LineBegin("restore keystore-records");
  PutField("count");
  PutDecimal(count);
  LineEnd();
}

// The records one after the other, in the order the kernel reads them, ending in the end
// record inside the area.
void CheckHandoff(uint32_t header) {
  const uint32_t area = Read32(header + 0xA0) * kPage, end = area + Read32(header + 0xA4) * kPage;
  static constexpr uint32_t kOrder[] = {kRecordGraphics,   kRecordChain,     kRecordKeyStore,
                                        kRecordDeviceTree, kRecordMemoryMap, kRecordEnd};
  size_t next = 0;
  bool ended = false;
  for (uint32_t at = area; at + 8 <= end && !ended;) {
    const uint32_t type = Read32(at), length = Read32(at + 4), data = at + 8;
    if (length > end - data) {
      Fail("record runs past the area", type);
      return;
    }
    while (next < sizeof kOrder / sizeof kOrder[0] && kOrder[next] != type) ++next;
    if (next == sizeof kOrder / sizeof kOrder[0]) {
      Fail("record out of order or unknown", type);
      return;
    }
    LineBegin("restore record");
    PutField("type");
    PutText("0x");
    PutHex(type, 8);
    PutField("length");
    PutDecimal(length);
    LineEnd();
    if (type == kRecordGraphics) {
      if (length != kGraphicsRecordSize) Fail("graphics record length", length);
      ReportGraphics(data);
    } else if (type == kRecordChain) {
      const bool same = length == 16 && Same(Bytes(data), gExpectations.chain, 16);
      LineBegin("restore chain");
      PutField("value");
      PutHexBytes(Bytes(data), length < 16 ? length : 16);
      PutText(same ? " expected" : " unexpected");
      LineEnd();
      if (!same) Fail("chaining value", length);
    } else if (type == kRecordKeyStore) {
      ReportHexBlock("keystore", Bytes(data), length);
      ReportKeyStoreRecords(data, length);
    } else if (type == kRecordDeviceTree) {
      ReportHexBlock("dt", Bytes(data), length);
    } else if (type == kRecordMemoryMap) {
      ReportMemoryMap(data, length);
    } else {
      ended = length == 0;
      if (!ended) Fail("end record length", length);
    }
    at = data + length;
  }
  if (!ended) Fail("no end record", area);
}

// The system table where the header says (inside the runtime area) and its runtime
// services, called the way the kernel would before it has its own.
uint32_t CheckRuntime(uint32_t header) {
  const uint32_t areaStart = Read32(header + 0x60) * kPage, areaPages = Read32(header + 0x64);
  const uint32_t offset = Read32(header + 0xA8);
  const uint32_t table = areaStart + offset;
  const bool inside = offset < areaPages * kPage;
  const bool signature = inside && Same(Bytes(table), reinterpret_cast<const uint8_t *>("IBI SYST"), 8);
  LineBegin("restore systab");
  PutField("offset");
  PutText("0x");
  PutHex(offset, 8);
  PutField("signature");
  PutText(signature ? "valid" : "wrong");
  if (!signature) {
    LineEnd();
    Fail("system table", offset);
    return 0;
  }
  // A 64-bit kernel's runtime window gets the thunk's 64-bit tables, which only long mode
  // can call: their place is checked, nothing is called.
  if (Read32(table + kTableHeaderSize) == kSystemTable64Size) {
    const uint64_t runtime = Read64(table + kSystemTable64RuntimeServices);
    const uint32_t physical = static_cast<uint32_t>(runtime & kKernelPhysicalMask);
    const bool inWindow = runtime >= kKernelWindow && physical >= areaStart && physical < areaStart + areaPages * kPage;
    const bool runtimeSignature = inWindow && Same(Bytes(physical), reinterpret_cast<const uint8_t *>("RUNTSERV"), 8);
    PutField("bits");
    PutDecimal(64);
    PutField("runtime");
    PutText(runtimeSignature ? "in-window" : "wrong");
    LineEnd();
    if (!runtimeSignature) Fail("64-bit runtime services table", static_cast<uint32_t>(runtime >> 32));
    return 0;
  }
  const uint32_t runtime = Read32(table + kSystemTableRuntimeServices);
  const bool runtimeInside = runtime >= areaStart && runtime < areaStart + areaPages * kPage;
  PutField("bits");
  PutDecimal(32);
  PutField("runtime");
  PutText(runtimeInside ? "in-area" : "outside");
  LineEnd();
  if (!runtimeInside) {
    Fail("runtime services table", runtime);
    return 0;
  }

  uint8_t time[16] = {};
  using GetTime = uint32_t (*)(void *time, void *capabilities);
  const uint32_t timeStatus = reinterpret_cast<GetTime>(Read32(runtime + kRuntimeGetTime))(time, nullptr);
  LineBegin("restore gettime");
  PutField("status");
  PutText("0x");
  PutHex(timeStatus, 8);
  PutField("year");
  PutDecimal(time[0] | time[1] << 8);
  LineEnd();
  return runtime;
}

// The key variables are gone, "boot-image" stays.
void ReportVariable(uint32_t runtime, const char *name) {
  static constexpr uint8_t kVendor[16] = {0x10, 0x61, 0x43, 0x7C, 0x2A, 0xAB, 0xBB, 0x4B,
                                          0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82};
  uint16_t wide[32] = {};
  for (size_t i = 0; name[i] && i + 1 < sizeof wide / sizeof wide[0]; ++i) wide[i] = static_cast<uint8_t>(name[i]);
  uint8_t data[512];
  uint32_t size = sizeof data, attributes = 0;
  using GetVariable = uint32_t (*)(const uint16_t *, const void *, uint32_t *, uint32_t *, void *);
  const uint32_t status =
      reinterpret_cast<GetVariable>(Read32(runtime + kRuntimeGetVariable))(wide, kVendor, &attributes, &size, data);
  LineBegin("restore getvar");
  PutField("name");
  PutQuoted(name, 32);
  PutField("status");
  PutText("0x");
  PutHex(status, 8);
  LineEnd();
}

}  // namespace

extern "C" [[noreturn]] void RestoreMain(uint32_t headerPage, uint32_t flags) {
  const uint32_t header = headerPage * kPage;
  LineBegin("restore entered");
  PutField("eax");
  PutText("0x");
  PutHex(headerPage, 8);
  PutField("interrupts");
  PutText(flags & kEflagsInterrupts ? "on" : "off");
  LineEnd();
  if (flags & kEflagsInterrupts) Fail("interrupts enabled", flags);
  CheckHeader(header);
  CheckImage(header);
  CheckHandoff(header);
  const uint32_t runtime = CheckRuntime(header);
  if (runtime) {
    static constexpr const char *kNames[] = {"boot-image", "boot-image-key", "boot-signature", "boot-switch-vars"};
    for (const char *name : kNames) ReportVariable(runtime, name);
  }
  PowerOff(runtime);
}

// 64-bit division for the decimal output; the processor has no instruction for it.
extern "C" uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *remainder) {
  uint64_t q = 0, r = 0;
  for (int bit = 63; bit >= 0; --bit) {
    r = r << 1 | ((n >> bit) & 1);
    if (r >= d) {
      r -= d;
      q |= 1ull << bit;
    }
  }
  if (remainder) *remainder = r;
  return q;
}
extern "C" uint64_t __udivdi3(uint64_t n, uint64_t d) { return __udivmoddi4(n, d, nullptr); }
extern "C" uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  __udivmoddi4(n, d, &r);
  return r;
}
