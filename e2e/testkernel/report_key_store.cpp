#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/flat_tree.h"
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

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// UUID text (8-4-4-4-12, NUL-terminated) to its 16 bytes in text order.
bool ParseUuidText(const FlatProperty &p, uint8_t out[16]) {
  if (p.length != 37 || p.value[36]) return false;
  uint32_t at = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (p.value[at] != '-') return false;
      ++at;
    }
    const int high = HexValue(p.value[at]), low = HexValue(p.value[at + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  return true;
}

// The passphrase is that of the user the loader names in /chosen "efilogin-unlock-ident":
// "keystore-passphrase owner=efilogin-unlock-ident" when the record says so, "owner=none"
// when the tree names no one.
void CheckPassphraseOwner(const BootArgs &args, const uint8_t *uuid) {
  if (!Check(args.deviceTreeAddress && Mapped(args.deviceTreeAddress, args.deviceTreeLength),
             "keystore: the device tree cannot be read"))
    return;
  const FlatTree tree = {At<const uint8_t>(args.deviceTreeAddress), args.deviceTreeLength};
  static constexpr const char *kPath[] = {"chosen"};
  FlatNode node = {};
  if (!Check(FlatFindNode(tree, kPath, 1, &node), "keystore: the device tree has no /chosen")) return;
  uint32_t cursor = node.propertiesAt;
  for (uint32_t i = 0; i < node.propertyCount; ++i) {
    FlatProperty p = {};
    if (!Check(FlatReadProperty(tree, &cursor, &p), "keystore: /chosen runs past the tree")) return;
    if (!FlatNameIs(p.name, "efilogin-unlock-ident")) continue;
    uint8_t owner[16];
    if (!Check(ParseUuidText(p, owner), "keystore: /chosen efilogin-unlock-ident is no UUID text")) return;
    bool same = true;
    for (int b = 0; b < 16; ++b) same = same && owner[b] == uuid[b];
    if (Check(same, "keystore: the passphrase record is not efilogin-unlock-ident's"))
      ReportLine("keystore-passphrase owner=efilogin-unlock-ident");
    return;
  }
  ReportLine("keystore-passphrase owner=none");
}

// The records chain from the start of the store: each next offset is the end of its
// record (48 bytes and the data, rounded up to 8), the last one's is 0 and the last record
// ends the store. A passphrase record (type 2, word 0) never comes last.
void ReportRecords(const BootArgs &args, const uint8_t *store, uint32_t size) {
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
    if (type == kPassphraseRecord) CheckPassphraseOwner(args, r + 12);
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
  ReportRecords(args, At<const uint8_t>(args.keyStoreAddress), args.keyStoreSize);
}
