// An EHCI host controller with a debug port, as the boot debugger's USB transport sees it:
// a PCI function (class 0C/03/20, BAR 0, a debug port capability), the capability,
// operational and debug port registers as MMIO, and a USB 2.0 debug device on the far end
// of the cable that answers the setup requests and carries messages to and from a KD host.
//
// The host releases what is queued for the target only when the target has finished a
// data packet (as a real debugger host answers each one): up to and including the next data
// packet. Raw messages such as "b" or "NAME?" go along with it. Once the target waits for a
// request and nothing is queued, a Continue goes (continueWhenIdle).
#pragma once
#include "tests/simfw/sim_kd_host.h"
#include "tests/simfw/sim_pci_io.h"

namespace simfw {

struct SimEhciDebugPort {
  // Controller.
  uint32_t mmioBase = 0;
  uint32_t portCount = 4;
  uint32_t debugPortNumber = 2;  // 1-based, as HCSPARAMS reports it
  bool portPowerControl = true;
  uint8_t capLength = 0x20;
  uint32_t debugOffset = 0xA0;           // of the debug port block within BAR 0
  uint64_t nanosecondsPerRead = 125000;  // the virtual clock moves on with every register read
  bool gone = false;                     // every register reads as all ones
  bool neverHalts = false;
  bool resetSticks = false;  // the reset bit never clears
  bool schedulesAfterReset = false;
  bool neverStarts = false;
  uint32_t usbCommand = 0x00000031;  // the firmware's driver runs it with both schedules on

  // The debug device.
  bool devicePresent = true;
  int64_t connectAfterReads = -1;  // >= 0: the device is plugged in after that many reads
  uint8_t inEndpoint = 0x82;
  uint8_t outEndpoint = 0x01;
  uint32_t descriptorLength = 4;  // bytes the debug descriptor request returns
  int descriptorStalls = 0;       // GET_DESCRIPTOR data stages that stall
  bool stallDebugMode = false;    // SET_FEATURE(debug mode) stalls
  // Faults of the bulk transactions, each counted down per transaction of its kind.
  bool nakEveryIn = false;
  int inErrors = 0;
  int inWrongToggles = 0;
  int inStalls = 0;
  int inOversized = 0;  // a length of 15 in the control register
  int outNaks = 0;
  int outErrors = 0;
  int outStalls = 0;
  int undoneBulkTransactions = 0;  // bulk transactions whose done bit never comes
  // IN tokens in a row with nothing to send (and no OUT data between) before it throws.
  size_t idleNakLimit = 1000000;

  // The KD host at the far end; its policy fields apply.
  KdHost host;

  // What happened.
  SimPciIoFunction *pci = nullptr;
  std::vector<Bytes> setups;       // every setup packet the device accepted
  std::vector<Bytes> nameAnswers;  // the target's answers to "NAME?"
  std::vector<Bytes> messages;     // every whole message the target wrote, as it arrived
  std::vector<size_t> chunkSizes;  // the data length of every bulk OUT the device took
  int portResets = 0;
  size_t inTokens = 0;
  size_t outTokens = 0;
  uint8_t address = 0;  // the device's USB address
  bool debugMode = false;

  // Hands over what the host queued as if the target had just finished a message.
  void Release();
  // The controller, the device and the host as they stand (records included), and later
  // put back as they were (see SaveDebugMachine).
  void SaveState();
  void RestoreState();
};

// A controller at that PCI location with its BAR 0 at mmioBase; the device is plugged in.
SimEhciDebugPort &InstallEhciDebugPort(UINTN bus = 0, UINTN device = 0x1D, UINTN function = 7,
                                       uint32_t mmioBase = 0xFED00000);

}  // namespace simfw
