// The OHCI 1394 controller: the configuration ROM that tells the host where the debug
// information lies, PHY access, bringing the link up and keeping it up.
#include "debugger/firewire/firewire_link.h"
#include "debugger/x86/hardware_access.h"
#include "arch/image_state.h"
#include "firmware/physical.h"

namespace {

constexpr UINT32 kSoftResetPolls = 1000;
constexpr UINT32 kPhyPolls = 400000;
constexpr UINT32 kPhyLinkRegister = 1;
constexpr UINT32 kBusOptionsCleared = 0xC00000F8;  // bits 31, 30 and 7 to 3
constexpr UINT32 kBusOptionsSet = 0x40000000;
constexpr UINT32 kRomHeaderBase = 0x04040000;  // information length 4, CRC length 4
constexpr UINT32 kBusName1394 = 0x31333934;

constexpr UINT32 kBusOptions = __builtin_offsetof(OhciRegisters, busOptions);
constexpr UINT32 kGuidHi = __builtin_offsetof(OhciRegisters, guidHi);
constexpr UINT32 kGuidLo = __builtin_offsetof(OhciRegisters, guidLo);

UINT32 Read(UINT32 offset) { return RegisterRead32(gFirewireLink.registers + offset); }
void Write(UINT32 offset, UINT32 value) { RegisterWrite32(gFirewireLink.registers + offset, value); }

UINT32 RomAddress() { return static_cast<UINT32>(PtrToPhys(gFirewireLink.area->configRom)); }

bool PhyRead(UINT32 reg, UINT8 *value) {
  Write(OHCI_PHY_CONTROL, (reg | OHCI_PHY_READ_REQUEST) << 8);
  for (UINT32 i = 0; i < kPhyPolls; ++i) {
    const UINT32 control = Read(OHCI_PHY_CONTROL);
    if (control & OHCI_PHY_READ_DONE) {
      *value = static_cast<UINT8>(control >> 16);
      return true;
    }
  }
  return false;
}

bool PhyWrite(UINT32 reg, UINT8 value) {
  Write(OHCI_PHY_CONTROL, ((reg << 8) & 0xFFF) | value | OHCI_PHY_WRITE_REQUEST);
  for (UINT32 i = 0; i < kPhyPolls; ++i)
    if (!(Read(OHCI_PHY_CONTROL) & OHCI_PHY_WRITE_REQUEST)) return true;
  return false;
}

void PutBigEndian(UINT32 *word, UINT8 b0, UINT8 b1, UINT8 b2, UINT8 b3) {
  auto *bytes = reinterpret_cast<UINT8 *>(word);
  bytes[0] = b0;
  bytes[1] = b1;
  bytes[2] = b2;
  bytes[3] = b3;
}

// Words 0 to 4 as numbers (the controller serves them from its registers), the root
// directory as big-endian quadlets: node capabilities, vendor and the debug block's address.
void BuildConfigRom() {
  UINT32 *rom = gFirewireLink.area->configRom;
  rom[1] = kBusName1394;
  rom[2] = (Read(kBusOptions) & ~kBusOptionsCleared) | kBusOptionsSet;
  rom[3] = Read(kGuidHi);
  rom[4] = Read(kGuidLo);
  rom[0] = kRomHeaderBase | FirewireRomCrc16(rom + 1, 4);

  const UINT32 info = static_cast<UINT32>(PtrToPhys(&gFirewireLink.area->info));
  PutBigEndian(&rom[6], 0x0C, 0x00, 0x83, 0xC0);
  PutBigEndian(&rom[7], 0x03, 0x00, 0x50, 0xF2);
  PutBigEndian(&rom[8], 0x1C, 0x00, 0x50, 0xF2);
  PutBigEndian(&rom[9], 0x1D, 0x00, 0x00, 0x02);
  PutBigEndian(&rom[10], 0x1E, static_cast<UINT8>(info >> 16), static_cast<UINT8>(info >> 8), static_cast<UINT8>(info));
  // The directory CRC is taken over the stored quadlets read as little-endian numbers.
  const UINT16 directoryCrc = FirewireRomCrc16(rom + 6, 5);
  PutBigEndian(&rom[5], 0x00, 0x05, static_cast<UINT8>(directoryCrc >> 8), static_cast<UINT8>(directoryCrc));
}

void FillDebugInfo(UINT32 channel) {
  FirewireDebugInfo &info = gFirewireLink.area->info;
  info.signature = FIREWIRE_DEBUG_INFO_SIGNATURE;
  info.one = 1;
  info.zero = 0;
  info.channel = channel < kFirewireChannelLimit ? channel : 0;
  info.reserved = 0;
  info.sendBuffer = PtrToPhys(&gFirewireLink.area->send);
  info.receiveBuffer = PtrToPhys(&gFirewireLink.area->receive);
}

// Every node may read and write memory through the physical-request path: that is how the
// host reaches the buffers.
void OpenRequestFilters() {
  Write(OHCI_ASYNC_FILTER_LO_SET, 0xFFFFFFFF);
  Write(OHCI_ASYNC_FILTER_HI_SET, 0xFFFFFFFF);
  Write(OHCI_PHYSICAL_FILTER_HI_SET, 0xFFFFFFFF);
  Write(OHCI_PHYSICAL_FILTER_LO_SET, 0xFFFFFFFF);
}

}  // namespace

IMAGE_STATE constinit FirewireLink gFirewireLink = {};

UINT16 FirewireRomCrc16(const UINT32 *numbers, UINT32 count) {
  UINT32 crc = 0;
  for (UINT32 i = 0; i < count; ++i) {
    for (INT32 shift = 28; shift >= 0; shift -= 4) {
      const UINT32 sum = ((crc >> 12) ^ (numbers[i] >> shift)) & 0xF;
      crc = ((crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum) & 0xFFFF;
    }
  }
  return static_cast<UINT16>(crc);
}

bool FirewireInitController(UINT32 channel) {
  FillDebugInfo(channel);
  if (((Read(OHCI_VERSION) >> 16) & 0xFF) != 1) return false;

  Write(OHCI_HC_CONTROL_SET, OHCI_HC_SOFT_RESET);
  bool reset = false;
  for (UINT32 i = 0; i < kSoftResetPolls && !reset; ++i) {
    reset = !(Read(OHCI_HC_CONTROL_SET) & OHCI_HC_SOFT_RESET);
    if (!reset) DeviceDelay(1);
  }
  if (!reset) return false;

  Write(OHCI_HC_CONTROL_SET, OHCI_HC_LINK_POWER_STATUS);
  DeviceDelay(20);
  Write(OHCI_HC_CONTROL_CLEAR, OHCI_HC_NO_BYTE_SWAP);
  Write(OHCI_HC_CONTROL_SET, OHCI_HC_POSTED_WRITE_ENABLE);
  Write(OHCI_LINK_CONTROL_CLEAR, OHCI_LINK_CYCLE_TIMER_AND_MASTER | OHCI_LINK_RECEIVE_SELF_ID_AND_PHY);
  Write(OHCI_LINK_CONTROL_SET, OHCI_LINK_CYCLE_TIMER_AND_MASTER);
  Write(OHCI_NODE_ID, OHCI_NODE_ID_LOCAL_BUS);

  BuildConfigRom();
  const UINT32 *rom = gFirewireLink.area->configRom;
  for (UINT32 i = 0; i < 5; ++i) Write(OHCI_CONFIG_ROM_HEADER + 4 * i, rom[i]);
  Write(OHCI_CONFIG_ROM_MAP, RomAddress());

  Write(OHCI_INT_MASK_CLEAR, 0xFFFFFFFF);
  Write(OHCI_HC_CONTROL_SET, OHCI_HC_LINK_ENABLE);
  DeviceDelay(1000);
  OpenRequestFilters();

  UINT8 link = 0;
  if (!PhyRead(kPhyLinkRegister, &link)) return false;
  PhyWrite(kPhyLinkRegister, link | OHCI_PHY_INITIATE_BUS_RESET);
  DeviceDelay(2000);
  return true;
}

// The kernel gets the memory next: no node may reach it through the physical-request path,
// and the ROM no longer names the debug area. A bus reset makes the controller take the new
// ROM registers (it serves the ROM from the values it copied at the last one); the link
// itself stays up.
void FirewireCloseController() {
  Write(OHCI_PHYSICAL_FILTER_HI_CLEAR, 0xFFFFFFFF);
  Write(OHCI_PHYSICAL_FILTER_LO_CLEAR, 0xFFFFFFFF);
  Write(OHCI_ASYNC_FILTER_HI_CLEAR, 0xFFFFFFFF);
  Write(OHCI_ASYNC_FILTER_LO_CLEAR, 0xFFFFFFFF);
  Write(OHCI_CONFIG_ROM_HEADER, 0);  // a first quadlet of 0: no ROM to read
  Write(OHCI_CONFIG_ROM_MAP, 0);
  UINT8 link = 0;
  if (PhyRead(kPhyLinkRegister, &link)) PhyWrite(kPhyLinkRegister, link | OHCI_PHY_INITIATE_BUS_RESET);
}

void FirewireService() {
  if (Read(OHCI_CONFIG_ROM_MAP) != RomAddress()) FirewireInitController(gFirewireLink.area->info.channel);
  const UINT32 control = Read(OHCI_HC_CONTROL_SET);
  if (!(control & OHCI_HC_LINK_ENABLE) || !(control & OHCI_HC_LINK_POWER_STATUS) || (control & OHCI_HC_SOFT_RESET))
    return;
  if (Read(OHCI_INT_EVENT_SET) & OHCI_INT_BUS_RESET) Write(OHCI_INT_EVENT_CLEAR, OHCI_INT_BUS_RESET);
  OpenRequestFilters();
}
