/*
 * Compares what /chosen says about a network boot with the network card itself. The properties are
 * collected first; if there are none, the report is "network none" and the PCI bus is not touched.
 * Otherwise the card's MAC address is read through I/O ports, and both the root-matching text and
 * the DHCP reply must carry it. The summary line is printed whether or not these two checks pass,
 * but not when no card address can be read.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/flat_tree.h"
#include "e2e/testkernel/memory.h"
#include "e2e/testkernel/port_io.h"

namespace {

constexpr uint16_t kPciAddressPort = 0xCF8;
constexpr uint16_t kPciDataPort = 0xCFC;
constexpr uint32_t kVirtioVendor = 0x1AF4;
constexpr uint32_t kVirtioNetworkLegacy = 0x1000;
// The legacy register block: device configuration (the MAC first) follows 20 bytes of
// common registers while MSI-X is off, as no driver here turns it on.
constexpr uint16_t kLegacyMacOffset = 20;
constexpr uint32_t kMacLength = 6;

// With the MAC address as 12 hexadecimal digits between them, head and tail form the whole
// expected text. The comparison is byte for byte, so a change of spacing or key order here makes
// it fail.
constexpr char kHead[] =
    "<dict><key>IOProviderClass</key><string>IONetworkInterface</string><key>IOParentMatch</key><dict><key>"
    "IOPropertyMatch</key><dict><key>IOMACAddress</key><data format=\"hex\">";
constexpr char kTail[] = "</data></dict></dict></dict>";

// Bit 31 enables the configuration access, and the device number starts at bit 11; bus and
// function stay 0. Device 3 at offset 0x10 gives 0x80001810. The address must be written before
// the data port is used, and offsets must be multiples of 4.
uint32_t PciRead(uint32_t device, uint32_t offset) {
  PortWrite32(kPciAddressPort, 0x80000000u | device << 11 | offset);
  return PortRead32(kPciDataPort);
}

void PciWrite(uint32_t device, uint32_t offset, uint32_t value) {
  PortWrite32(kPciAddressPort, 0x80000000u | device << 11 | offset);
  PortWrite32(kPciDataPort, value);
}

// The MAC address of the first virtio network card on bus 0, from its legacy registers.
bool ReadCardMac(uint8_t mac[kMacLength]) {
  for (uint32_t device = 0; device < 32; ++device) {
    const uint32_t id = PciRead(device, 0);
    // The vendor is in the low half and the device in the high half. An empty slot reads as all
    // ones and so matches neither.
    if ((id & 0xFFFF) != kVirtioVendor || id >> 16 != kVirtioNetworkLegacy) continue;
    const uint32_t bar = PciRead(device, 0x10);
    // Bit 0 of a base address register marks I/O space. A matching card without it ends the
    // search; later cards are not tried.
    if (!(bar & 1)) return false;
    // Bit 0 of the command register turns on I/O decoding, without which the port reads below
    // would not reach the card.
    PciWrite(device, 0x04, PciRead(device, 0x04) | 1);  // the firmware may have left I/O decoding off
    // The low two bits of an I/O base register are not part of the address, so they are masked
    // off.
    const uint16_t base = static_cast<uint16_t>(bar & 0xFFFC);
    for (uint32_t i = 0; i < kMacLength; ++i) mac[i] = PortRead8(static_cast<uint16_t>(base + kLegacyMacOffset + i));
    return true;
  }
  return false;
}

// The text the root-matching property must hold for mac, compared as the kernel would
// match it: every byte, and the NUL last.
bool NamesMac(const FlatProperty &p, const uint8_t mac[kMacLength]) {
  // Both sizeof values count a NUL, so there is room for the single one that is written, with a
  // byte to spare.
  char wanted[sizeof kHead + 2 * kMacLength + sizeof kTail];
  uint32_t at = 0;
  for (const char *c = kHead; *c; ++c) wanted[at++] = *c;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < kMacLength; ++i) {
    wanted[at++] = kDigits[mac[i] >> 4];
    wanted[at++] = kDigits[mac[i] & 15];
  }
  for (const char *c = kTail; *c; ++c) wanted[at++] = *c;
  wanted[at++] = 0;
  // The property's length must include the NUL; testing it first also bounds the comparison that
  // follows.
  if (p.length != at) return false;
  for (uint32_t i = 0; i < at; ++i)
    if (p.value[i] != static_cast<uint8_t>(wanted[i])) return false;
  return true;
}

// A DHCP acknowledgement (option 53 = 5) from a server (op 2) to this card.
bool IsAckFor(const FlatProperty &p, const uint8_t mac[kMacLength]) {
  // The fixed part takes 236 bytes and the 4-byte magic cookie ends at 240, so the length test
  // covers all the fixed offsets read here, the hardware address at 28 included.
  if (p.length < 240 || p.value[0] != 2 || p.value[236] != 0x63 || p.value[237] != 0x82 || p.value[238] != 0x53 ||
      p.value[239] != 0x63)
    return false;
  for (uint32_t i = 0; i < kMacLength; ++i)
    if (p.value[28 + i] != mac[i]) return false;
  uint32_t at = 240;
  // Options are a code, a length and that many bytes: code 51 with length 4 moves on by 6. Code 0
  // is a single padding byte without a length, and 255 ends the list. The bound keeps the length
  // byte inside the property.
  while (at + 1 < p.length && p.value[at] != 255) {
    if (p.value[at] == 0) {
      ++at;
      continue;
    }
    // The first option 53 decides: the bytes 53, 1, 5 are accepted, and any other length or value
    // is refused without looking further.
    if (p.value[at] == 53) return p.value[at + 1] == 1 && at + 2 < p.length && p.value[at + 2] == 5;
    at += 2 + p.value[at + 1];
  }
  return false;
}

// A null property prints a length of 0 and a CRC of 0, so the line has the same fields whether or
// not the reply is there.
void PutBlob(const char *name, const FlatProperty *p) {
  PutText(" ");
  PutText(name);
  PutText("-length=");
  PutDecimal(p ? p->length : 0);
  PutText(" ");
  PutText(name);
  PutText("-crc32=0x");
  PutHex(p ? Crc32(p->value, p->length) : 0, 8);
}

}  // namespace

void ReportNetwork(const BootArgs &args) {
  if (!Mapped(args.deviceTreeAddress, args.deviceTreeLength)) return;
  const FlatTree tree = {At<const uint8_t>(args.deviceTreeAddress), args.deviceTreeLength};
  static constexpr const char *kPath[] = {"chosen"};
  FlatNode node = {};
  if (!FlatFindNode(tree, kPath, 1, &node)) return;
  FlatProperty matching = {}, dhcp = {}, bsdp = {};
  bool haveMatching = false, haveDhcp = false, haveBsdp = false;
  uint32_t cursor = node.propertiesAt;
  for (uint32_t i = 0; i < node.propertyCount; ++i) {
    FlatProperty p = {};
    if (!Check(FlatReadProperty(tree, &cursor, &p), "network: /chosen runs past the tree")) return;
    // If a name occurs more than once, the last occurrence is the one that is checked.
    if (FlatNameIs(p.name, "root-matching")) matching = p, haveMatching = true;
    if (FlatNameIs(p.name, "dhcp-response")) dhcp = p, haveDhcp = true;
    if (FlatNameIs(p.name, "bsdp-response")) bsdp = p, haveBsdp = true;
  }
  if (!haveMatching && !haveDhcp && !haveBsdp) {
    ReportLine("network none");
    return;
  }
  uint8_t mac[kMacLength] = {};
  if (!Check(ReadCardMac(mac), "network: no virtio network card with I/O registers on bus 0")) return;
  // A missing root-matching property counts as not naming the card, so it fails the check and is
  // shown as "other".
  const bool named = haveMatching && NamesMac(matching, mac);
  Check(named, "network: /chosen root-matching does not name the card's MAC address");
  Check(haveDhcp && IsAckFor(dhcp, mac), "network: /chosen dhcp-response is no DHCP acknowledgement to the card");
  LineBegin("network");
  PutField("mac");
  PutHexBytes(mac, kMacLength);
  PutField("root-matching");
  PutText(named ? "names-mac" : "other");
  PutBlob("dhcp", haveDhcp ? &dhcp : nullptr);
  // The BSDP reply is only reported by length and CRC-32; unlike the DHCP one, its contents are
  // not checked here.
  PutBlob("bsdp", haveBsdp ? &bsdp : nullptr);
  LineEnd();
}
