#include "e2e/testkernel/report_key_store.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/hex_block.h"
#include "e2e/testkernel/memory.h"

namespace {

constexpr uint32_t kLargestKeyStore = 0x10000;
constexpr uint32_t kRecordHeader = 48;
constexpr uint32_t kPassphraseRecord = 2;
constexpr uint32_t kKekRecord = 1;

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// One line a record; its data (a passphrase or a key) only as its length and CRC-32, so
// that a scenario can compare it with what it expects without the secret in the report.
void ReportRecord(uint32_t at, const uint8_t *r, uint32_t length) {
  LineBegin("keystore-record");
  PutField("offset");
  PutDecimal(at);
  PutField("next");
  PutDecimal(Le32(r));
  PutField("type");
  PutDecimal(Le32(r + 4));
  PutField("kind");
  PutDecimal(Le32(r + 8));
  PutField("uuid");
  PutHexBytes(r + 12, 16);
  PutField("length");
  PutDecimal(length);
  PutField("crc32");
  PutText("0x");
  PutHex(Crc32(r + kRecordHeader, length), 8);
  LineEnd();
}

// The records chain from the start of the store: each next offset is the end of its
// record (48 bytes and the data, rounded up to 8), the last one's is 0 and the last record
// ends the store. A passphrase record (type 2, word 0) never comes last.
void ReportRecords(const uint8_t *store, uint32_t size) {
  uint32_t at = 0, count = 0, lastType = 0;
  for (;;) {
    if (!Check(size - at >= kRecordHeader, "keystore: a record header runs past the store")) return;
    const uint8_t *r = store + at;
    const uint32_t next = Le32(r), type = Le32(r + 4), kind = Le32(r + 8), length = Le32(r + 44);
    if (!Check(length <= size - at - kRecordHeader, "keystore: a record's data runs past the store")) return;
    const uint32_t end = at + ((length + kRecordHeader + 7) & ~7u);
    ReportRecord(at, r, length);
    ++count;
    lastType = type;
    Check((type == kPassphraseRecord && kind == 0) || (type == kKekRecord && kind == 2),
          "keystore: a record is neither a passphrase (2, 0) nor a key-encrypting key (1, 2)");
    Check(AllZero(r + 28, 16), "keystore: a record's reserved bytes are not zero");
    Check(!AllZero(r + 12, 16), "keystore: a record has no identifier");
    if (!next) {
      Check(end == size, "keystore: the last record does not end the store");
      break;
    }
    if (!Check(next == end && end < size, "keystore: a next offset is not the end of its record")) return;
    at = next;
  }
  Check(lastType == kKekRecord, "keystore: the last record is not the key-encrypting key");
  LineBegin("keystore-records");
  PutField("count");
  PutDecimal(count);
  LineEnd();
}

}  // namespace

void ReportKeyStore(const BootArgs &args) {
  if (!args.keyStoreAddress && !args.keyStoreSize) {
    ReportLine("keystore none");
    return;
  }
  if (!Check(args.keyStoreAddress && args.keyStoreSize && args.keyStoreSize <= kLargestKeyStore,
             "keystore: address and size do not describe a key store"))
    return;
  if (!Check(Mapped(args.keyStoreAddress, args.keyStoreSize), "keystore: it lies outside mapped memory")) return;
  LineBegin("keystore");
  PutField("address");
  PutText("0x");
  PutHex(args.keyStoreAddress, 1);
  PutField("size");
  PutDecimal(args.keyStoreSize);
  LineEnd();
  ReportHexBlock("keystore", At<const uint8_t>(args.keyStoreAddress), args.keyStoreSize);
  ReportRecords(At<const uint8_t>(args.keyStoreAddress), args.keyStoreSize);
}
