// The PXE base code protocol: the firmware's network-boot client. Only its TFTP entry
// (Mtftp) and the cached DHCP packets of its mode record are used here; the other entries
// are typed as opaque pointers so that the table keeps its layout.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
    0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  UINT8 v4[4];
  UINT8 v6[16];
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// A received or sent packet as the base code caches it: the UDP payload, without its length.
union EFI_PXE_BASE_CODE_PACKET {
  UINT8 Raw[1472];
  UINT32 alignment;  // the DHCPv4 view of the packet holds 32-bit fields
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472);

struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  UINT8 ToS;
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  // The IP filter, ARP cache, route table and error records follow; nothing here reads them.
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, SubnetMask) == 36);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, DhcpDiscover) == 52);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, DhcpAck) == 1524);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, ProxyOffer) == 2996);

enum EFI_PXE_BASE_CODE_TFTP_OPCODE : UINT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST = 0,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE = 1,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE = 2,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE = 3,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY = 4,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE = 5,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE = 6,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY = 7,
  EFI_PXE_BASE_CODE_MTFTP_LAST = 8,
};

struct EFI_PXE_BASE_CODE_MTFTP_INFO;

struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  VOID *Start;
  VOID *Stop;
  VOID *Dhcp;
  VOID *Discover;
  // The file's bytes into bufferPtr (READ_FILE) or its size into *bufferSize (GET_FILE_SIZE)
  // from serverIp; *bufferSize is the room on entry and the bytes read on return.
  EFI_STATUS(EFIAPI *Mtftp)
  (EFI_PXE_BASE_CODE_PROTOCOL *self, EFI_PXE_BASE_CODE_TFTP_OPCODE operation, VOID *bufferPtr, BOOLEAN overwrite,
   UINT64 *bufferSize, UINTN *blockSize, EFI_IP_ADDRESS *serverIp, UINT8 *filename, EFI_PXE_BASE_CODE_MTFTP_INFO *info,
   BOOLEAN dontUseBuffer);
  VOID *UdpWrite;
  VOID *UdpRead;
  VOID *SetIpFilter;
  VOID *Arp;
  VOID *SetParameters;
  VOID *SetStationIp;
  VOID *SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp) == 24);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 56);
