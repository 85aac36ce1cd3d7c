// An OHCI 1394 host controller as the boot debugger's IEEE 1394 transport sees it: a PCI
// function (class 0C/00/10, BAR 0), its registers as MMIO with a PHY behind PhyControl,
// and a remote KD host on the bus that finds the target through the configuration ROM and
// reads and writes its two packet buffers by DMA while the target polls.
//
// The simulated RAM begins at 1 MB, so the debug area the transport asks for below 1 MB is
// placed below 16 MB instead, where the ROM's 24-bit address still reaches it.
#pragma once
#include "tests/simfw/sim_kd_host.h"
#include "tests/simfw/sim_pci_io.h"

namespace simfw {

struct SimOhci1394 {
  uint32_t mmioBase = 0;
  uint32_t version = 0x00010010;  // OHCI 1.1
  uint32_t busOptions = 0xF800A0FF;
  uint32_t guidHi = 0x0011D800;
  uint32_t guidLo = 0x01234567;
  bool resetSticks = false;  // the soft reset never completes
  bool phyNeverAnswers = false;
  uint8_t phyRegister1 = 0x3F;
  bool hostPresent = true;         // the remote host looks at the buffers
  size_t idlePollLimit = 4000000;  // polls in a row with nothing moving before it throws

  // The remote host; it sees every packet the target sends, already "taken".
  KdHost host;

  // What happened.
  SimPciIoFunction *pci = nullptr;
  int busResets = 0;  // resets the target asked the PHY for
  int softResets = 0;
  size_t controlReads = 0;        // reads of HCControlSet: one for every poll of the buffers
  uint32_t debugInfoAddress = 0;  // as the host found it through the ROM, 0 until then
  uint32_t filters[4] = {};       // async hi, async lo, physical hi, physical lo (Set/Clear pairs)
  uint32_t romRegisters[5] = {};  // ConfigROMhdr, BusID, BusOptions, GUIDHi, GUIDLo as written
  uint32_t configRomMap = 0;
  uint32_t hcControl = 0;
  uint32_t intEvent = 0;
  uint32_t linkControl = 0;
  uint32_t nodeId = 0;

  // Events of the bus: a bus reset clears the request filters; a controller reset also
  // forgets the configuration ROM.
  void BusReset();
  void ControllerReset();
  // The controller and the host as they stand, and later put back as they were (see
  // SaveDebugMachine); the debug area in memory is the loader's and not included.
  void SaveState();
  void RestoreState();
};

// A controller at that PCI location with BAR 0 at mmioBase and a host on the bus.
SimOhci1394 &InstallOhci1394(UINTN bus = 0, UINTN device = 0x1C, UINTN function = 2, uint32_t mmioBase = 0xFEB00000);

}  // namespace simfw
