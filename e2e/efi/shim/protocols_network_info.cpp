// The network-boot information interface: the DHCP answer the PXE client cached, and a
// boot-server answer, which QEMU's DHCP server does not send, made here from it.
#include "e2e/efi/shim/protocols_network.h"

#include "e2e/efi/shim/report.h"
#include "efi/protocols/network_boot.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kBootpHeader = 236;
constexpr UINT8 kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr UINTN kOptionsAt = kBootpHeader + sizeof kMagicCookie;
// A DHCP message carries at least 312 bytes of options (padding included), so the server's
// packet is never shorter than this; the cache does not keep the length it came with.
constexpr UINTN kSmallestDhcpPacket = kBootpHeader + 312;
constexpr UINT8 kOptionPad = 0;
constexpr UINT8 kOptionEnd = 255;
constexpr UINT8 kOptionMessageType = 53;
constexpr UINT8 kOptionServerId = 54;
constexpr UINT8 kOptionVendor = 43;
constexpr UINT8 kDhcpAck = 5;
constexpr UINTN kAnswerRoom = 1472;

struct Answers {
  UINT8 dhcp[kAnswerRoom];
  UINTN dhcpSize;
  UINT8 bsdp[kAnswerRoom];
  UINTN bsdpSize;
};

constinit Answers gAnswers{};

// Bytes up to and including the end option, at least the smallest packet; 0 when the
// packet is no DHCP message or runs past room.
UINTN DhcpPacketLength(const UINT8 *packet, UINTN room) {
  if (room < kSmallestDhcpPacket || MemCompare(packet + kBootpHeader, kMagicCookie, sizeof kMagicCookie)) return 0;
  UINTN at = kOptionsAt;
  while (at < room) {
    const UINT8 code = packet[at];
    if (code == kOptionEnd) return at + 1 < kSmallestDhcpPacket ? kSmallestDhcpPacket : at + 1;
    if (code == kOptionPad) {
      ++at;
      continue;
    }
    if (at + 1 >= room) return 0;
    at += 2 + packet[at + 1];
  }
  return 0;
}

// The value of option code in a DHCP packet of length bytes, or null.
const UINT8 *FindOption(const UINT8 *packet, UINTN length, UINT8 code, UINT8 *sizeOut) {
  UINTN at = kOptionsAt;
  while (at + 1 < length && packet[at] != kOptionEnd) {
    if (packet[at] == kOptionPad) {
      ++at;
      continue;
    }
    const UINT8 size = packet[at + 1];
    if (at + 2 + size > length) return nullptr;
    if (packet[at] == code) {
      *sizeOut = size;
      return packet + at + 2;
    }
    at += 2 + size;
  }
  return nullptr;
}

// The boot server's answer: the DHCP answer's header, an acknowledgement from the same
// server, and a vendor option whose one sub-option (1, the message kind) says 1: a list of
// boot images. Padded like a DHCP packet.
UINTN MakeBootServerAnswer(const UINT8 *dhcp, UINTN dhcpSize, UINT8 *out) {
  MemFill(out, 0, kSmallestDhcpPacket);
  MemCopy(out, dhcp, kOptionsAt);
  UINTN at = kOptionsAt;
  out[at++] = kOptionMessageType;
  out[at++] = 1;
  out[at++] = kDhcpAck;
  UINT8 idSize = 0;
  const UINT8 *serverId = FindOption(dhcp, dhcpSize, kOptionServerId, &idSize);
  if (serverId && idSize == 4) {
    out[at++] = kOptionServerId;
    out[at++] = 4;
    MemCopy(out + at, serverId, 4);
    at += 4;
  }
  out[at++] = kOptionVendor;
  out[at++] = 3;
  out[at++] = 1;
  out[at++] = 1;
  out[at++] = 1;
  out[at++] = kOptionEnd;
  return kSmallestDhcpPacket;
}

// GetVariable's size protocol.
EFI_STATUS GiveAnswer(const UINT8 *answer, UINTN answerSize, UINTN *size, void *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  if (*size < answerSize) {
    *size = answerSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return EFI_INVALID_PARAMETER;
  MemCopy(buffer, answer, answerSize);
  *size = answerSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDhcpResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *, UINTN *size, void *buffer) {
  return GiveAnswer(gAnswers.dhcp, gAnswers.dhcpSize, size, buffer);
}

EFI_STATUS EFIAPI GetBsdpResponse(NETWORK_BOOT_INFORMATION_PROTOCOL *, UINTN *size, void *buffer) {
  return GiveAnswer(gAnswers.bsdp, gAnswers.bsdpSize, size, buffer);
}

constinit NETWORK_BOOT_INFORMATION_PROTOCOL gInformation = {GetDhcpResponse, GetBsdpResponse};

}  // namespace

EFI_STATUS InstallNetworkBootInformation(EFI_HANDLE handle, const UINT8 *dhcpAck, UINTN ackRoom) {
  const UINTN length = DhcpPacketLength(dhcpAck, ackRoom < kAnswerRoom ? ackRoom : kAnswerRoom);
  if (!length) {
    ShimReport("error: the PXE client's DHCP answer is no DHCP message");
    return EFI_PROTOCOL_ERROR;
  }
  UINT8 type = 0, typeSize = 0;
  const UINT8 *typeValue = FindOption(dhcpAck, length, kOptionMessageType, &typeSize);
  if (typeValue && typeSize == 1) type = *typeValue;
  MemCopy(gAnswers.dhcp, dhcpAck, length);
  gAnswers.dhcpSize = length;
  gAnswers.bsdpSize = MakeBootServerAnswer(gAnswers.dhcp, gAnswers.dhcpSize, gAnswers.bsdp);
  EFI_HANDLE target = handle;
  const EFI_STATUS status = gBS->InstallProtocolInterface(&target, &NETWORK_BOOT_INFORMATION_PROTOCOL_GUID,
                                                          EFI_NATIVE_INTERFACE, &gInformation);
  if (!EFI_ERROR(status))
    ShimReport("network-boot answers dhcp=%d type=%d bsdp=%d", static_cast<UINT32>(gAnswers.dhcpSize), type,
               static_cast<UINT32>(gAnswers.bsdpSize));
  return status;
}
