// The OHCI 1394 controller and the remote host behind it. Offsets and bits are written out
// from the OHCI 1.1 specification here rather than taken from the loader's headers.
#include "tests/simfw/sim_ohci_1394.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Models an OHCI 1394 controller whose remote debugger host is driven by the target's own register
// accesses. Accesses to BAR 0 land in Read and Write, and reading HCControl runs HostStep, so
// packets move only while the target polls. HostStep finds the two packet buffers through Area,
// hands what was sent to host and fills the receive buffer from host.inbound. A bus or controller
// reset clears the filters, which cuts the host off until the target sets them again.
// InstallOhci1394 comes first: it sets gOhci and hooks AllocatePages.
constexpr uint32_t kBarLength = 0x800;
constexpr uint32_t kSoftReset = 1u << 16, kLinkEnable = 1u << 17, kLinkPowerStatus = 1u << 19;
constexpr uint32_t kBusResetEvent = 1u << 17;
constexpr uint32_t kWaiting = 0x103;

struct OhciModel;
OhciModel *gOhci = nullptr;

// InstallOhci1394 returns this type as its SimOhci1394 base; SaveState and RestoreState cast back
// to it, so they must run on an object made there.
struct OhciModel : SimOhci1394 {
  bool awaitingRequest = false;
  size_t idlePolls = 0;
  uint32_t phyControl = 0;
  decltype(EFI_BOOT_SERVICES::AllocatePages) allocatePages = nullptr;
  OhciModel *saved = nullptr;  // SaveState's copy, freed with the firmware
  ~OhciModel() {
    // The copy made by SaveState is destroyed as well, and that must not clear the pointer to the
    // live model.
    if (gOhci == this) gOhci = nullptr;
  }

  uint32_t Read(uint32_t offset) {
    switch (offset) {
      case 0x000:
        return version;
      case 0x018:
      case 0x01C:
        return romRegisters[(offset - 0x018) / 4];
      case 0x020:
        // Bus options and GUID read from their own fields; what the target writes at 0x020 to
        // 0x028 is recorded in romRegisters and not read back here.
        return busOptions;
      case 0x024:
        return guidHi;
      case 0x028:
        return guidLo;
      case 0x034:
        return configRomMap;
      case 0x050:
      case 0x054:
        ++controlReads;
        // The host acts before the value is returned, so a packet it delivers is already in memory
        // when the target's poll comes back.
        HostStep();
        return hcControl;
      case 0x080:
      case 0x084:
        return intEvent;
      case 0x0E0:
      case 0x0E4:
        return linkControl;
      case 0x0E8:
        return nodeId;
      case 0x0EC:
        return phyControl;
      // Set and Clear addresses of a filter both read its value.
      case 0x100:
      case 0x104:
        return filters[0];
      case 0x108:
      case 0x10C:
        return filters[1];
      case 0x110:
      case 0x114:
        return filters[2];
      case 0x118:
      case 0x11C:
        return filters[3];
    }
    return 0;
  }

  void Write(uint32_t offset, uint32_t value) {
    switch (offset) {
      case 0x018:
      case 0x01C:
      case 0x020:
      case 0x024:
      case 0x028:
        romRegisters[(offset - 0x018) / 4] = value;
        return;
      case 0x034:
        configRomMap = value;
        return;
      case 0x050:
        if (value & kSoftReset) {
          ++softResets;
          // The reset zeroes hcControl before the other bits of the same write are set: writing
          // bits 16 and 19 together leaves only bit 19. Bit 16 reads as clear at once, which tells
          // the target the reset is done, unless resetSticks is set.
          ControllerReset();
          if (resetSticks) hcControl |= kSoftReset;
        }
        hcControl |= value & ~kSoftReset;
        return;
      case 0x054:
        hcControl &= ~value;
        return;
      case 0x084:
        intEvent &= ~value;
        return;
      case 0x0E0:
        linkControl |= value;
        return;
      case 0x0E4:
        linkControl &= ~value;
        return;
      case 0x0E8:
        nodeId = value;
        return;
      case 0x0EC:
        return WritePhy(value);
      case 0x100:
        filters[0] |= value;
        return;
      case 0x108:
        filters[1] |= value;
        return;
      case 0x110:
        filters[2] |= value;
        return;
      case 0x118:
        filters[3] |= value;
        return;
      case 0x104:
        filters[0] &= ~value;
        return;
      case 0x10C:
        filters[1] &= ~value;
        return;
      case 0x114:
        filters[2] &= ~value;
        return;
      case 0x11C:
        filters[3] &= ~value;
        return;
    }
  }

  void WritePhy(uint32_t value) {
    const uint32_t reg = (value >> 8) & 0xF;
    if (value & 0x8000) {  // read request
      // Reading register 1 takes 0x8100 and, with phyRegister1 at 0x3F, answers 0x813F0000: done
      // in bit 31, the register from bit 24, the data from bit 16. With phyNeverAnswers the done
      // bit stays clear.
      phyControl =
          phyNeverAnswers ? 0 : (1u << 31) | reg << 24 | static_cast<uint32_t>(reg == 1 ? phyRegister1 : 0) << 16;
      return;
    }
    if (value & 0x4000) {  // write request, done at once
      phyControl = 0;
      // A write of 0x4140 names register 1 with bit 6 set, the request for a bus reset; other
      // writes complete without effect.
      if (reg == 1 && (value & 0x40)) {
        ++busResets;
        BusReset();
      }
    }
  }

  // ---- the remote host ------------------------------------------------------------------
  // Through the ROM to the information block, as a host on the bus would; only while the
  // link is up and physical requests are let through.
  uint8_t *Area(uint32_t *send, uint32_t *receive) {
    if (!(hcControl & kLinkEnable) || !(hcControl & kLinkPowerStatus)) return nullptr;
    if (filters[2] != 0xFFFFFFFF || filters[3] != 0xFFFFFFFF || !configRomMap) return nullptr;
    const uint8_t *rom = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(configRomMap));
    if (rom[40] != 0x1E) return nullptr;
    // The three bytes after the 0x1E key are a big-endian address: 12 30 00 gives 0x123000. This
    // is why the block must lie below 16 MB.
    const uint32_t info = static_cast<uint32_t>(rom[41] << 16 | rom[42] << 8 | rom[43]);
    const uint8_t *block = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(info));
    uint32_t signature;
    std::memcpy(&signature, block, 4);
    if (signature != 0xBABABABA) return nullptr;
    debugInfoAddress = info;
    std::memcpy(send, block + 16, 4);
    std::memcpy(receive, block + 24, 4);
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(*send));
  }

  static uint32_t Word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static void PutWord(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

  void HostStep() {
    uint32_t sendAddress = 0, receiveAddress = 0;
    if (!hostPresent || !Area(&sendAddress, &receiveAddress)) return Idle();
    uint8_t *send = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(sendAddress));
    uint8_t *receive = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(receiveAddress));
    bool moved = false;
    if (Word(send) == kWaiting) {
      // The buffer is one 4096-byte page: status word, 16-byte packet header, payload length at
      // 20, payload at 24. That leaves 4072 bytes of payload, and the length word is left out of
      // the message.
      const uint32_t payload = std::min<uint32_t>(Word(send + 20), 4072);
      Bytes message(send + 4, send + 20);
      message.insert(message.end(), send + 24, send + 24 + payload);
      host.TakeMessage(message);
      PutWord(send, 0);
      moved = true;
      const uint16_t type = static_cast<uint16_t>(send[8] | send[9] << 8);
      // After a state change or a manipulate reply the target sits waiting for the next request,
      // so the host may have to supply one.
      if (Word(send + 4) == kKdDataLeader && (type == kKdPacketStateChange || type == kKdPacketStateManipulate))
        awaitingRequest = true;
    }
    if (Word(receive) != kWaiting) {
      if (host.inbound.empty() && awaitingRequest) {
        // The hook gets the first chance to queue a request; the default continue is added only if
        // the queue is still empty afterwards.
        if (host.onIdle) host.onIdle(host);
        if (host.inbound.empty() && host.continueWhenIdle) host.QueueRequest(kKdContinue, Le32(0));
      }
      if (!host.inbound.empty()) {
        const Bytes m = host.inbound.front();
        host.inbound.pop_front();
        if (m.size() >= 16 && Word(m.data()) == kKdDataLeader) awaitingRequest = false;
        // A message shorter than 16 bytes would otherwise leave header bytes of the previous
        // packet behind it.
        std::memset(receive + 8, 0, 16);
        std::copy_n(m.begin(), std::min<size_t>(m.size(), 16 + 4072), receive + 8);
        PutWord(receive + 4, static_cast<uint32_t>(m.size()));
        PutWord(receive, kWaiting);
        moved = true;
      }
    }
    if (moved)
      idlePolls = 0;
    else
      Idle();
  }

  void Idle() {
    // Counts polls in a row, including those made before the link is up or with no host. The throw
    // ends a target loop that would otherwise spin for ever.
    if (++idlePolls >= idlePollLimit)
      throw std::runtime_error("1394 debug host: the target waits for a host with nothing more to say");
  }
};

// The simulated RAM begins at 1 MB: a request for pages below it is served below 16 MB.
EFI_STATUS EFIAPI AllocateLowPages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS *memory) {
  // Only a limit below 1 MB is raised; other requests pass through to the saved service unchanged.
  if (type == AllocateMaxAddress && memory && *memory < kRamBase) *memory = 0xFFFFFF;
  return gOhci->allocatePages(type, memoryType, pages, memory);
}

}  // namespace

void SimOhci1394::BusReset() {
  intEvent |= kBusResetEvent;
  std::memset(filters, 0, sizeof filters);
}

void SimOhci1394::ControllerReset() {
  // Link state and ROM map go as well as the filters, so Area fails until the target has set up
  // the controller again.
  hcControl = 0;
  configRomMap = 0;
  linkControl = 0;
  BusReset();
}

void SimOhci1394::SaveState() {
  auto *m = static_cast<OhciModel *>(this);
  // One copy is kept and overwritten by later saves, so RestoreState returns to the latest one.
  // Counters and the host's queue are part of it.
  if (!m->saved)
    m->saved = Keep(std::make_unique<OhciModel>(*m));
  else
    *m->saved = *m;
}

void SimOhci1394::RestoreState() {
  auto *m = static_cast<OhciModel *>(this);
  if (!m->saved) throw std::logic_error("simfw: no OHCI state saved");
  OhciModel *saved = m->saved;
  *m = *saved;
  // The first copy was taken while saved was still null, so the assignment above can wipe the
  // pointer. Putting it back lets the same state be restored again.
  m->saved = saved;
}

SimOhci1394 &InstallOhci1394(UINTN bus, UINTN device, UINTN function, uint32_t mmioBase) {
  OhciModel *m = Keep(std::make_unique<OhciModel>());
  gOhci = m;
  m->mmioBase = mmioBase;
  m->host.acknowledge = false;  // taking a packet out of the send buffer is its acknowledgement
  SimPciIoFunction &f = AddPciIoFunction(bus, device, function, 0x0C, 0x00, 0x10);
  f.barBase = mmioBase;
  f.barLength = kBarLength;
  m->pci = &f;
  // The access width is ignored: each access is handled as a whole 32-bit register.
  MapMmio(mmioBase, kBarLength,
          {[m](uint32_t offset, uint32_t) { return m->Read(offset); },
           [m](uint32_t offset, uint32_t, uint32_t value) { m->Write(offset, value); }});
  // The original service must be saved before the hook replaces it, because AllocateLowPages
  // forwards to it.
  m->allocatePages = detail::S().bootServices.AllocatePages;
  detail::S().bootServices.AllocatePages = AllocateLowPages;
  return *m;
}

}  // namespace simfw
