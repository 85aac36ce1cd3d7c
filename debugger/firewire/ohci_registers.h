// The OHCI 1394 registers the transport touches, and the records the remote host reads
// and writes in the target's memory: the two packet buffers, the configuration ROM image
// and the debug information block.
#pragma once
#include "debugger/kd_protocol.h"

// ---- the register block (BAR 0) ---------------------------------------------------------
struct OhciRegisters {
  // Bits 16 to 23 must read 1, or FirewireInitController gives up before it resets anything.
  UINT32 version;
  UINT32 reserved0[5];
  // From here to guidLo the five words must stay adjacent: initialization copies ROM words 0 to 4
  // into them in one loop, 4 bytes apart, from 0x018 to 0x028.
  UINT32 configRomHeader;  // 0x018
  UINT32 busId;
  // Read to build ROM word 2 and written back with bits 31 and 7 to 3 cleared and bit 30 set.
  UINT32 busOptions;
  UINT32 guidHi;
  UINT32 guidLo;  // 0x028
  UINT32 reserved1[2];
  // Holds the physical address of the ROM image. FirewireService compares it on every poll; a
  // different value means the controller lost its setup, and the whole initialization runs again.
  UINT32 configRomMap;  // 0x034
  UINT32 reserved2[6];
  // The Set and Clear registers work as pairs: a 1 bit written changes that bit, a 0 bit leaves it
  // alone, so no read is needed first. Reading the Set address returns the current state.
  UINT32 hcControlSet;  // 0x050
  UINT32 hcControlClear;
  UINT32 reserved3[10];
  UINT32 intEventSet;  // 0x080
  UINT32 intEventClear;
  UINT32 intMaskSet;
  // Initialization writes all ones here, masking every interrupt, since the transport works by
  // polling.
  UINT32 intMaskClear;  // 0x08C
  UINT32 reserved4[20];
  UINT32 linkControlSet;  // 0x0E0
  UINT32 linkControlClear;
  UINT32 nodeId;
  // One register carries request and answer. Reading PHY register 1 writes (1 | 0x80) << 8 =
  // 0x8100, and the value comes back in bits 16 to 23. Writing 0x40 to register 1 writes 0x100 |
  // 0x40 | 0x4000 = 0x4140.
  UINT32 phyControl;  // 0x0EC
  UINT32 reserved5[4];
  // The asynchronous filters decide which nodes' requests are accepted; the physical filters below
  // decide which of those the controller serves straight from memory. The host needs both open to
  // reach the buffers without help from the processor.
  UINT32 asyncRequestFilterHiSet;  // 0x100
  UINT32 asyncRequestFilterHiClear;
  UINT32 asyncRequestFilterLoSet;
  UINT32 asyncRequestFilterLoClear;
  UINT32 physicalRequestFilterHiSet;  // 0x110
  UINT32 physicalRequestFilterHiClear;
  UINT32 physicalRequestFilterLoSet;
  UINT32 physicalRequestFilterLoClear;
};
// The controller fixes these offsets, so a miscounted reserved array must fail the build rather
// than send writes to the wrong register.
static_assert(__builtin_offsetof(OhciRegisters, configRomHeader) == 0x018);
static_assert(__builtin_offsetof(OhciRegisters, guidLo) == 0x028);
static_assert(__builtin_offsetof(OhciRegisters, configRomMap) == 0x034);
static_assert(__builtin_offsetof(OhciRegisters, hcControlSet) == 0x050);
static_assert(__builtin_offsetof(OhciRegisters, hcControlClear) == 0x054);
static_assert(__builtin_offsetof(OhciRegisters, intEventSet) == 0x080);
static_assert(__builtin_offsetof(OhciRegisters, intMaskClear) == 0x08C);
static_assert(__builtin_offsetof(OhciRegisters, linkControlSet) == 0x0E0);
static_assert(__builtin_offsetof(OhciRegisters, nodeId) == 0x0E8);
static_assert(__builtin_offsetof(OhciRegisters, phyControl) == 0x0EC);
static_assert(__builtin_offsetof(OhciRegisters, asyncRequestFilterHiSet) == 0x100);
static_assert(__builtin_offsetof(OhciRegisters, asyncRequestFilterLoSet) == 0x108);
static_assert(__builtin_offsetof(OhciRegisters, physicalRequestFilterHiSet) == 0x110);
static_assert(__builtin_offsetof(OhciRegisters, physicalRequestFilterLoSet) == 0x118);
static_assert(__builtin_offsetof(OhciRegisters, asyncRequestFilterHiClear) == 0x104);
static_assert(__builtin_offsetof(OhciRegisters, asyncRequestFilterLoClear) == 0x10C);
static_assert(__builtin_offsetof(OhciRegisters, physicalRequestFilterHiClear) == 0x114);
static_assert(__builtin_offsetof(OhciRegisters, physicalRequestFilterLoClear) == 0x11C);

// Byte offsets taken from the structure, to be added to gFirewireLink.registers; the block is
// accessed through register reads and writes, not through a structure pointer.
constexpr UINT32 OHCI_VERSION = __builtin_offsetof(OhciRegisters, version);
constexpr UINT32 OHCI_CONFIG_ROM_HEADER = __builtin_offsetof(OhciRegisters, configRomHeader);
constexpr UINT32 OHCI_CONFIG_ROM_MAP = __builtin_offsetof(OhciRegisters, configRomMap);
constexpr UINT32 OHCI_HC_CONTROL_SET = __builtin_offsetof(OhciRegisters, hcControlSet);
constexpr UINT32 OHCI_HC_CONTROL_CLEAR = __builtin_offsetof(OhciRegisters, hcControlClear);
constexpr UINT32 OHCI_INT_EVENT_SET = __builtin_offsetof(OhciRegisters, intEventSet);
constexpr UINT32 OHCI_INT_EVENT_CLEAR = __builtin_offsetof(OhciRegisters, intEventClear);
constexpr UINT32 OHCI_INT_MASK_CLEAR = __builtin_offsetof(OhciRegisters, intMaskClear);
constexpr UINT32 OHCI_LINK_CONTROL_SET = __builtin_offsetof(OhciRegisters, linkControlSet);
constexpr UINT32 OHCI_LINK_CONTROL_CLEAR = __builtin_offsetof(OhciRegisters, linkControlClear);
constexpr UINT32 OHCI_NODE_ID = __builtin_offsetof(OhciRegisters, nodeId);
constexpr UINT32 OHCI_PHY_CONTROL = __builtin_offsetof(OhciRegisters, phyControl);
constexpr UINT32 OHCI_ASYNC_FILTER_HI_SET = __builtin_offsetof(OhciRegisters, asyncRequestFilterHiSet);
constexpr UINT32 OHCI_ASYNC_FILTER_LO_SET = __builtin_offsetof(OhciRegisters, asyncRequestFilterLoSet);
constexpr UINT32 OHCI_PHYSICAL_FILTER_HI_SET = __builtin_offsetof(OhciRegisters, physicalRequestFilterHiSet);
constexpr UINT32 OHCI_PHYSICAL_FILTER_LO_SET = __builtin_offsetof(OhciRegisters, physicalRequestFilterLoSet);
constexpr UINT32 OHCI_ASYNC_FILTER_HI_CLEAR = __builtin_offsetof(OhciRegisters, asyncRequestFilterHiClear);
constexpr UINT32 OHCI_ASYNC_FILTER_LO_CLEAR = __builtin_offsetof(OhciRegisters, asyncRequestFilterLoClear);
constexpr UINT32 OHCI_PHYSICAL_FILTER_HI_CLEAR = __builtin_offsetof(OhciRegisters, physicalRequestFilterHiClear);
constexpr UINT32 OHCI_PHYSICAL_FILTER_LO_CLEAR = __builtin_offsetof(OhciRegisters, physicalRequestFilterLoClear);

// The controller clears this bit itself when the reset is done; initialization polls for that up
// to 1000 times.
constexpr UINT32 OHCI_HC_SOFT_RESET = 1u << 16;
// FirewireService leaves the filters alone unless this bit and the link power bit are set and no
// soft reset is running.
constexpr UINT32 OHCI_HC_LINK_ENABLE = 1u << 17;
constexpr UINT32 OHCI_HC_POSTED_WRITE_ENABLE = 1u << 18;
constexpr UINT32 OHCI_HC_LINK_POWER_STATUS = 1u << 19;
constexpr UINT32 OHCI_HC_NO_BYTE_SWAP = 1u << 30;
// A bus reset clears the request filters, and they cannot be written while this event is pending.
// FirewireService therefore acknowledges the event first and reopens the filters after it.
constexpr UINT32 OHCI_INT_BUS_RESET = 1u << 17;
constexpr UINT32 OHCI_LINK_RECEIVE_SELF_ID_AND_PHY = 0x00000600;
constexpr UINT32 OHCI_LINK_CYCLE_TIMER_AND_MASTER = 0x00300000;
// Bus number 0x3FF, the local bus, in bits 6 to 15: 0x3FF << 6 = 0xFFC0.
constexpr UINT32 OHCI_NODE_ID_LOCAL_BUS = 0xFFC0;
constexpr UINT32 OHCI_PHY_READ_REQUEST = 0x80;  // in the register number, shifted by 8
constexpr UINT32 OHCI_PHY_READ_DONE = 1u << 31;
// Stays set while the write is under way; PhyWrite polls until it drops.
constexpr UINT32 OHCI_PHY_WRITE_REQUEST = 1u << 14;
// Combined with the value just read from the register, so that its other bits are written back
// unchanged.
constexpr UINT32 OHCI_PHY_INITIATE_BUS_RESET = 1u << 6;  // in PHY register 1

// FindPciFunction gets this class, subclass and interface together.
constexpr UINT8 PCI_CLASS_SERIAL_BUS_1394_BASE = 0x0C;
constexpr UINT8 PCI_CLASS_SERIAL_BUS_1394 = 0x00;  // the subclass
constexpr UINT8 PCI_INTERFACE_OHCI_1394 = 0x10;

// ---- what the host reads and writes in memory ---------------------------------------------
constexpr UINT32 FIREWIRE_PACKET_WAITING = 0x103;
// What is left of a 4096-byte page after 24 bytes of status, length and 16-byte packet header.
constexpr UINT32 FIREWIRE_PAYLOAD_MAX = 4072;

#pragma pack(push, 1)
// The target fills the rest first and writes the status last, because the host may read the buffer
// as soon as it sees FIREWIRE_PACKET_WAITING.
struct FirewireSendBuffer {
  UINT32 status;
  KdPacketHeader header;
  // Counts the payload alone, unlike totalLength in the receive buffer; a control packet leaves it
  // 0.
  UINT32 payloadLength;
  UINT8 payload[FIREWIRE_PAYLOAD_MAX];
};
// The host fills this one. The target copies the packet out before it sets the status to 0, which
// lets the host write the next.
struct FirewireReceiveBuffer {
  UINT32 status;
  // A value of 116 means 100 bytes of payload; one below 16 makes FirewireReadPacket free the
  // buffer and ask for a resend.
  UINT32 totalLength;  // the header plus the payload
  KdPacketHeader header;
  UINT8 payload[FIREWIRE_PAYLOAD_MAX];
};
// The host's way to the buffers: the last ROM directory entry gives this block's address, and the
// block gives the physical addresses of both buffers.
struct FirewireDebugInfo {
  UINT32 signature;
  UINT16 one;
  UINT16 zero;
  // Also the only place the channel is kept: FirewireService passes it back when it has to
  // initialize the controller again.
  UINT32 channel;
  UINT32 reserved;
  KdU64 sendBuffer;
  KdU64 receiveBuffer;
};
#pragma pack(pop)
static_assert(sizeof(FirewireSendBuffer) == 4096);
static_assert(__builtin_offsetof(FirewireSendBuffer, header) == 4);
static_assert(__builtin_offsetof(FirewireSendBuffer, payloadLength) == 20);
static_assert(__builtin_offsetof(FirewireSendBuffer, payload) == 24);
static_assert(sizeof(FirewireReceiveBuffer) == 4096);
static_assert(__builtin_offsetof(FirewireReceiveBuffer, totalLength) == 4);
static_assert(__builtin_offsetof(FirewireReceiveBuffer, header) == 8);
static_assert(__builtin_offsetof(FirewireReceiveBuffer, payload) == 24);
static_assert(sizeof(FirewireDebugInfo) == 32);
static_assert(__builtin_offsetof(FirewireDebugInfo, channel) == 8);
static_assert(__builtin_offsetof(FirewireDebugInfo, sendBuffer) == 16);
static_assert(__builtin_offsetof(FirewireDebugInfo, receiveBuffer) == 24);

constexpr UINT32 FIREWIRE_DEBUG_INFO_SIGNATURE = 0xBABABABA;
// Five words served from registers, the directory's header and its five entries: 5 + 1 + 5 = 11.
constexpr UINT32 FIREWIRE_CONFIG_ROM_WORDS = 11;

// The debug area: 3 pages below 1 MB, of which these first 8480 bytes are used.
struct FirewireDebugArea {
  FirewireSendBuffer send;
  FirewireReceiveBuffer receive;
  // At offset 8192 the image starts a page, which meets the 1 KB alignment the ROM map register
  // demands.
  UINT32 configRom[FIREWIRE_CONFIG_ROM_WORDS];
  // Pads the 44 bytes of ROM to 256, placing the information block at 8192 + 256 = 8448.
  UINT8 reserved[212];
  FirewireDebugInfo info;
};
static_assert(__builtin_offsetof(FirewireDebugArea, receive) == 4096);
static_assert(__builtin_offsetof(FirewireDebugArea, configRom) == 8192);
static_assert(__builtin_offsetof(FirewireDebugArea, info) == 8448);
static_assert(sizeof(FirewireDebugArea) == 8480);
