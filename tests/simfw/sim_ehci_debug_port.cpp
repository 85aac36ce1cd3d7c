// The EHCI controller, its debug port and the debug device behind it. Register offsets and
// bits are written out here from the EHCI and USB specifications rather than taken from
// the loader's headers, so that the model checks them.
#include "tests/simfw/sim_ehci_debug_port.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "tests/simfw/sim_debugger.h"

namespace simfw {
namespace {

constexpr uint32_t kBarLength = 0x400;
// FRINDEX counts these; at the default nanosecondsPerRead each register read while the controller
// runs moves it on by exactly one.
constexpr uint64_t kMicroframeNs = 125000;

// Operational registers.
constexpr uint32_t kUsbCmd = 0x00, kUsbSts = 0x04, kFrIndex = 0x0C, kConfigFlag = 0x40, kPortSc1 = 0x44;
constexpr uint32_t kCmdRun = 1u << 0, kCmdReset = 1u << 1, kCmdSchedules = 3u << 4;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kPortConnected = 1u << 0, kPortChange = 1u << 1, kPortEnabled = 1u << 2, kPortReset = 1u << 8,
                   kPortPower = 1u << 12;
// Debug port registers.
constexpr uint32_t kDbgControl = 0x00, kDbgPids = 0x04, kDbgDataLow = 0x08, kDbgDataHigh = 0x0C, kDbgAddress = 0x10;
constexpr uint32_t kDbgLength = 0xF, kDbgWrite = 1u << 4, kDbgGo = 1u << 5, kDbgError = 1u << 6, kDbgInUse = 1u << 10,
                   kDbgDone = 1u << 16, kDbgEnabled = 1u << 28, kDbgOwner = 1u << 30;
// Bits a write stores as given. Done is left out because writing one clears it, error because a
// transaction sets it, and go because it acts at once and is not kept.
constexpr uint32_t kDbgWritable = kDbgLength | kDbgWrite | kDbgInUse | kDbgEnabled | kDbgOwner;
// USB.
constexpr uint8_t kSetup = 0x2D, kIn = 0x69, kOut = 0xE1, kData0 = 0xC3, kData1 = 0x4B, kAck = 0xD2, kNak = 0x5A,
                  kStall = 0x1E;

// What endpoint 0 expects next. The debug descriptor request goes DataIn, StatusOut, None; every
// other setup goes StatusIn, None.
enum class Stage { None, DataIn, StatusOut, StatusIn };

// Uses up one planned fault: with inErrors = 2 the next two calls return true and later ones
// false. Zero or a negative count is left alone.
bool CountDown(int &count) {
  if (count <= 0) return false;
  --count;
  return true;
}

// A chunk is at most what the data registers hold; kept inline, since every bulk
// transaction makes one.
struct Reply {
  uint8_t pid = 0;
  bool error = false;
  uint8_t data[8] = {};  // for IN
  uint32_t dataSize = 0;
  // Kept apart from dataSize so that a fault can report more than was carried, for example 15 with
  // 8 bytes of data.
  uint32_t length = 0;  // as the control register reports it
};

Reply Pid(uint8_t pid) {
  Reply r;
  r.pid = pid;
  return r;
}

Reply Failed() {
  Reply r;
  r.error = true;
  return r;
}

// The state behind the public settings. Register accesses enter through Read and Write, a control
// write with the go bit runs one transaction against the device, and whole messages pass between
// the bulk endpoints and the host through TargetFinished and Pull.
struct EhciModel : SimEhciDebugPort {
  // Controller state.
  bool running = true;
  // Grows only while running, so the frame index stands still on a halted controller.
  uint64_t frameNs = 0;
  uint32_t configFlag = 0;
  bool portChange = true;
  bool portEnabled = false;
  bool portResetting = false;
  bool portPower = true;
  uint32_t control = 0;
  uint32_t pids = 0;
  uint32_t dataLow = 0, dataHigh = 0;
  uint32_t addressRegister = 0;
  uint64_t reads = 0;
  // Device state.
  bool portWasReset = false;
  // Belongs to the last accepted setup; a new SETUP replaces it at any point and so abandons an
  // unfinished transfer.
  Stage stage = Stage::None;
  Bytes setup;
  uint8_t expectedOutToggle = kData0;
  uint8_t inToggle = kData0;
  Bytes outMessage;
  Bytes sending;
  size_t sendingAt = 0;
  bool sendingActive = false;
  // Host side.
  std::deque<Bytes> ready;
  // Set when the target has sent a packet that calls for a request, cleared once a data packet is
  // released to it. Only while it is set may Pull ask the host for more.
  bool awaitingRequest = false;
  size_t idleNaks = 0;
  EhciModel *saved = nullptr;  // SaveState's copy, freed with the firmware

  uint32_t OperationalBase() const { return capLength; }
  // Ports count from 1: port 2 with capLength 0x20 is at 0x20 + 0x44 + 4 = 0x68.
  uint32_t PortRegister(uint32_t port) const { return OperationalBase() + kPortSc1 + 4 * (port - 1); }

  // ---- time ---------------------------------------------------------------------------
  void Tick() {
    // Reads drive the model's time and writes take none, so a loop that polls a register sees its
    // timeout expire.
    ++reads;
    AdvanceClock(nanosecondsPerRead);
    if (running) frameNs += nanosecondsPerRead;
    if (connectAfterReads >= 0 && reads >= static_cast<uint64_t>(connectAfterReads) && !devicePresent) {
      devicePresent = true;
      portChange = true;
    }
  }

  // ---- registers ----------------------------------------------------------------------
  uint32_t PortStatus() const {
    uint32_t v = 0;
    if (devicePresent) v |= kPortConnected;
    if (portChange) v |= kPortChange;
    if (portEnabled) v |= kPortEnabled;
    if (portResetting) v |= kPortReset;
    if (portPower) v |= kPortPower;
    return v;
  }

  uint32_t Read(uint32_t offset) {
    // Comes before the test for gone, so time also passes for a caller polling a controller that
    // reads as all ones.
    Tick();
    if (gone) return 0xFFFFFFFF;
    if (offset == 0) return 0x01000000u | capLength;
    // With the defaults, 4 ports, power control and debug port 2, this is 0x00200014.
    if (offset == 4) return (portCount & 0xF) | (portPowerControl ? 1u << 4 : 0) | (debugPortNumber & 0xF) << 20;
    if (offset == 8) return 0;
    if (offset >= debugOffset && offset < debugOffset + 0x14) {
      switch (offset - debugOffset) {
        case kDbgControl:
          return control;
        case kDbgPids:
          return pids;
        case kDbgDataLow:
          return dataLow;
        case kDbgDataHigh:
          return dataHigh;
        case kDbgAddress:
          return addressRegister;
      }
    }
    const uint32_t op = OperationalBase();
    if (offset == op + kUsbCmd) return usbCommand;
    if (offset == op + kUsbSts) return running ? 0 : kStsHalted;
    // The index is 14 bits wide and wraps to 0 after 0x3FFF, so callers must compare differences
    // rather than absolute values.
    if (offset == op + kFrIndex) return static_cast<uint32_t>(frameNs / kMicroframeNs) & 0x3FFF;
    if (offset == op + kConfigFlag) return configFlag;
    if (offset == PortRegister(debugPortNumber)) return PortStatus();
    return 0;
  }

  void Write(uint32_t offset, uint32_t value) {
    if (gone) return;
    if (offset >= debugOffset && offset < debugOffset + 0x14) {
      switch (offset - debugOffset) {
        case kDbgControl:
          return WriteControl(value);
        case kDbgPids:
          // Software supplies the token and data PIDs in the low 16 bits; the received PID above
          // them survives the write.
          pids = (pids & 0x00FF0000u) | (value & 0xFFFF);
          return;
        case kDbgDataLow:
          dataLow = value;
          return;
        case kDbgDataHigh:
          dataHigh = value;
          return;
        case kDbgAddress:
          // Keeps the device address in bits 8 to 14 and the endpoint in bits 0 to 3, where
          // Transact picks them up.
          addressRegister = value & 0x7F0F;
          return;
      }
    }
    const uint32_t op = OperationalBase();
    if (offset == op + kUsbCmd) return WriteCommand(value);
    if (offset == op + kConfigFlag) configFlag = value & 1;
    if (offset == PortRegister(debugPortNumber)) WritePort(value);
  }

  void WriteCommand(uint32_t value) {
    if (value & kCmdReset) {
      if (running) return;  // a reset is ignored unless halted
      // The command reads back with the reset bit still set and nothing else is reset.
      if (resetSticks) {
        usbCommand = value;
        return;
      }
      usbCommand = schedulesAfterReset ? kCmdSchedules : 0;
      configFlag = 0;
      portEnabled = false;
      // The device stays silent after a controller reset until the port has been reset again. Its
      // address and debug mode last until that port reset.
      portWasReset = false;
      return;
    }
    usbCommand = value;
    // The command register shows the new value even under neverHalts, so only the halted status
    // tells whether the controller really stopped.
    if (!(value & kCmdRun) && !neverHalts) running = false;
    if ((value & kCmdRun) && !neverStarts) running = true;
  }

  void WritePort(uint32_t value) {
    if (value & kPortChange) portChange = false;
    // Software can disable the port by writing zero here but cannot enable it; that happens when a
    // port reset ends.
    if (!(value & kPortEnabled)) portEnabled = false;
    portPower = (value & kPortPower) != 0;
    if (value & kPortReset) {
      portResetting = true;
      portEnabled = false;
    } else if (portResetting) {
      // The reset ends with the first write that has the reset bit clear. A connected device then
      // returns to address 0 outside debug mode, so it must be addressed and switched to debug
      // mode again.
      portResetting = false;
      if (devicePresent) {
        portEnabled = true;
        portWasReset = true;
        ++portResets;
        address = 0;
        debugMode = false;
        stage = Stage::None;
      }
    }
  }

  void WriteControl(uint32_t value) {
    if (value & kDbgDone) control &= ~kDbgDone;
    // Stored before the transaction runs, because Transact and OutData read owner, enable,
    // direction and length from control.
    control = (control & ~kDbgWritable) | (value & kDbgWritable);
    if (!(value & kDbgGo)) return;
    // Leaves done unset by this write and moves no data. Endpoint 0 is exempt, so device setup
    // does not use up the count.
    if ((addressRegister & 0xF) != 0 && CountDown(undoneBulkTransactions)) return;
    const Reply r = Transact();
    control &= ~kDbgError;
    if (r.error) {
      control |= kDbgError;
    } else if ((pids & 0xFF) == kIn) {
      // What an IN brought: the data registers and the length field.
      std::memcpy(&dataLow, r.data, 4);
      // All eight bytes are copied whatever the length, so a NAK or STALL to an IN leaves zeros in
      // the data registers and a length of 0.
      std::memcpy(&dataHigh, r.data + 4, 4);
      control = (control & ~kDbgLength) | (r.length & kDbgLength);
    }
    // Also stored for OUT and SETUP, whose handshake is read here. A failed transaction leaves 0.
    pids = (pids & 0xFFFF) | static_cast<uint32_t>(r.pid) << 16;
    control |= kDbgDone;
  }

  // ---- the device -----------------------------------------------------------------------
  // The bytes an OUT or SETUP carries; returns how many.
  uint32_t OutData(uint8_t bytes[8]) const {
    std::memcpy(bytes, &dataLow, 4);
    std::memcpy(bytes + 4, &dataHigh, 4);
    // The length field can hold up to 15, but the registers carry 8 bytes, so 9 to 15 count as 8.
    return std::min<uint32_t>(control & kDbgLength, 8);
  }

  Reply Transact() {
    const Reply none = Failed();
    if (!(control & kDbgOwner) || !(control & kDbgEnabled) || !devicePresent || !portWasReset) return none;
    const uint8_t token = pids & 0xFF;
    const uint8_t dataPid = (pids >> 8) & 0xFF;
    const uint8_t to = (addressRegister >> 8) & 0x7F;
    const uint8_t endpoint = addressRegister & 0xF;
    if (to != address) return none;  // nobody answers at that address
    if (endpoint == 0) return Control(token, dataPid);
    if (!debugMode) return Pid(kStall);
    // The endpoint settings carry the direction in bit 7 (0x82 is endpoint 2, IN); the register
    // holds only the number, so the token decides the direction.
    if (token == kOut && endpoint == (outEndpoint & 0xF)) return BulkOut(dataPid);
    if (token == kIn && endpoint == (inEndpoint & 0xF)) return BulkIn();
    return Pid(kStall);
  }

  Reply Control(uint8_t token, uint8_t dataPid) {
    if (token == kSetup) {
      // Anything but eight bytes of DATA0 sent as a write is refused, so the code below may index
      // setup[0] to setup[7].
      if (dataPid != kData0 || (control & kDbgLength) != 8 || !(control & kDbgWrite)) return Pid(kStall);
      uint8_t bytes[8];
      // OutData fills bytes while the arguments are evaluated, before assign copies them.
      setup.assign(bytes, bytes + OutData(bytes));
      setups.push_back(setup);
      // A request for descriptor type 0x0A, index 0. Other requests are treated as having no data
      // stage and are judged at their status stage.
      const bool getDebugDescriptor = setup[0] == 0x80 && setup[1] == 6 && setup[2] == 0 && setup[3] == 0x0A;
      stage = getDebugDescriptor ? Stage::DataIn : Stage::StatusIn;
      return Pid(kAck);
    }
    if (token == kIn && stage == Stage::DataIn) {
      if (descriptorStalls > 0) {
        --descriptorStalls;
        // The request is over after the stall; a retry has to start with a new SETUP.
        stage = Stage::None;
        return Pid(kStall);
      }
      const uint8_t d[8] = {4, 10, inEndpoint, outEndpoint, 0, 0, 0, 0};
      stage = Stage::StatusOut;
      Reply r = Pid(kData1);
      // A descriptorLength of 10 carries 8 bytes but still reports 10, which lets a caller's
      // length check be tried.
      r.dataSize = std::min<uint32_t>(descriptorLength, 8);
      std::memcpy(r.data, d, r.dataSize);
      r.length = descriptorLength;
      return r;
    }
    if (token == kOut && stage == Stage::StatusOut) {
      if (dataPid != kData1) return Pid(kStall);
      stage = Stage::None;
      return Pid(kAck);
    }
    if (token == kIn && stage == Stage::StatusIn) {
      stage = Stage::None;
      const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
      if (setup[0] == 0x00 && setup[1] == 5) {
        // The address changes at the status stage, so this IN is still sent to the old address and
        // the next transaction must use the new one.
        address = value & 0x7F;
        return Pid(kData1);
      }
      if (setup[0] == 0x00 && setup[1] == 3 && value == 6 && !stallDebugMode) {
        debugMode = true;
        // Both bulk directions start over at DATA0 when debug mode is entered, and the target must
        // do the same.
        expectedOutToggle = kData0;
        inToggle = kData0;
        return Pid(kData1);
      }
      return Pid(kStall);
    }
    return Pid(kStall);
  }

  Reply BulkOut(uint8_t dataPid) {
    ++outTokens;
    // Faults are taken before the toggle check and leave the toggle and message alone, so the
    // target must resend the chunk with the same toggle.
    if (CountDown(outStalls)) return Pid(kStall);
    if (CountDown(outErrors)) return Failed();
    if (CountDown(outNaks)) return Pid(kNak);
    // A repeated toggle is a retransmission whose handshake was lost: taken once.
    if (dataPid != expectedOutToggle) return Pid(kAck);
    expectedOutToggle = expectedOutToggle == kData0 ? kData1 : kData0;
    idleNaks = 0;  // the target is busy writing, not waiting for the host
    uint8_t chunk[8];
    const uint32_t n = OutData(chunk);
    chunkSizes.push_back(n);
    outMessage.insert(outMessage.end(), chunk, chunk + n);
    // A chunk under 8 bytes ends the message: 20 bytes arrive as 8, 8, 4, and 16 bytes as 8, 8, 0.
    if (n < 8) {
      TargetFinished(outMessage);
      outMessage.clear();  // keeps its room for the next message
    }
    return Pid(kAck);
  }

  Reply BulkIn() {
    ++inTokens;
    if (CountDown(inStalls)) return Pid(kStall);
    if (CountDown(inErrors)) return Failed();
    // These NAKs do not count towards idleNakLimit, so this setting does not lead to the exception
    // below.
    if (nakEveryIn) return Pid(kNak);
    if (!sendingActive) {
      if (!Pull()) {
        if (++idleNaks >= idleNakLimit)
          throw std::runtime_error("USB debug host: the target waits for a host with nothing more to say");
        return Pid(kNak);
      }
    }
    idleNaks = 0;
    // The position and toggle stay put, so the next good IN brings the chunk that was due.
    if (CountDown(inWrongToggles)) return Pid(inToggle == kData0 ? kData1 : kData0);
    const size_t left = sending.size() - sendingAt;
    const size_t n = std::min<size_t>(left, 8);
    Reply r = Pid(inToggle);
    std::copy_n(sending.begin() + sendingAt, n, r.data);
    r.dataSize = r.length = static_cast<uint32_t>(n);
    // Only the reported length is wrong; the chunk counts as delivered and the message moves on.
    if (CountDown(inOversized)) r.length = 15;
    sendingAt += n;
    if (n < 8) sendingActive = false;  // the short chunk ended the message
    inToggle = inToggle == kData0 ? kData1 : kData0;
    return r;
  }

  // ---- the host -----------------------------------------------------------------------
  static bool IsDataPacket(const Bytes &m) {
    return m.size() >= 16 && m[0] == '0' && m[1] == '0' && m[2] == '0' && m[3] == '0';
  }

  void TargetFinished(const Bytes &message) {
    idleNaks = 0;
    messages.push_back(message);
    // Answers to the name query are recorded but not passed to the host, and they release nothing.
    if (message.size() >= 5 && std::memcmp(message.data(), "NAME=", 5) == 0) {
      nameAnswers.push_back(message);
      return;
    }
    host.TakeMessage(message);
    // The host answers the target's data packets; a control packet of the target gets none.
    if (!IsDataPacket(message)) return;
    const uint16_t type = static_cast<uint16_t>(message[4] | message[5] << 8);
    // Must come before ReleaseQueued, which clears the flag again if the host has already queued a
    // data packet.
    if (host.acknowledge && (type == kKdPacketStateChange || type == kKdPacketStateManipulate)) awaitingRequest = true;
    ReleaseQueued();
  }

  void ReleaseQueued() {
    // With "b", packet A and packet B queued, "b" and A move to ready and B waits for the next
    // release.
    while (!host.inbound.empty()) {
      Bytes m = std::move(host.inbound.front());
      host.inbound.pop_front();
      const bool data = IsDataPacket(m);
      ready.push_back(std::move(m));
      if (data) {
        awaitingRequest = false;
        break;
      }
    }
  }

  bool Pull() {
    if (ready.empty() && awaitingRequest) {
      if (host.onIdle) host.onIdle(host);
      bool queuedData = false;
      // Raw messages alone do not answer the target, so a Continue is still queued behind them
      // when continueWhenIdle is set.
      for (const auto &m : host.inbound) queuedData = queuedData || IsDataPacket(m);
      if (!queuedData && host.continueWhenIdle) host.QueueRequest(kKdContinue, Le32(0));
      ReleaseQueued();
    }
    if (ready.empty()) return false;
    sending = std::move(ready.front());
    ready.pop_front();
    sendingAt = 0;
    sendingActive = true;
    return true;
  }
};

}  // namespace

void SimEhciDebugPort::Release() { static_cast<EhciModel *>(this)->ReleaseQueued(); }

void SimEhciDebugPort::SaveState() {
  auto *m = static_cast<EhciModel *>(this);
  // The first save allocates the copy and later saves overwrite it, so just the latest state can
  // be restored.
  if (!m->saved)
    m->saved = Keep(std::make_unique<EhciModel>(*m));
  else
    *m->saved = *m;
}

void SimEhciDebugPort::RestoreState() {
  auto *m = static_cast<EhciModel *>(this);
  if (!m->saved) throw std::logic_error("simfw: no EHCI state saved");
  EhciModel *saved = m->saved;
  *m = *saved;
  // The assignment also replaced this pointer with the copy's own, which is null after a first
  // save. Without putting it back, a second restore would throw.
  m->saved = saved;
}

SimEhciDebugPort &InstallEhciDebugPort(UINTN bus, UINTN device, UINTN function, uint32_t mmioBase) {
  EhciModel *m = Keep(std::make_unique<EhciModel>());
  m->mmioBase = mmioBase;
  SimPciIoFunction &f = AddPciIoFunction(bus, device, function, 0x0C, 0x03, 0x20);
  f.barBase = mmioBase;
  f.barLength = kBarLength;
  AddPciCapability(f, 0x50, 0x01, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00});  // power management
  // The two bytes hold the block's offset in the low 13 bits and the BAR number, 1 for BAR 0,
  // above them: 0xA0 gives A0 20. They are built at installation, so a later change of debugOffset
  // does not reach them.
  AddPciCapability(f, 0x58, 0x0A,
                   {static_cast<uint8_t>(m->debugOffset), static_cast<uint8_t>(0x20 | m->debugOffset >> 8)});
  m->pci = &f;
  // The handlers ignore the access width and treat each access as a whole register. They keep a
  // plain pointer to the model, which Keep holds on to.
  MapMmio(mmioBase, kBarLength,
          {[m](uint32_t offset, uint32_t) { return m->Read(offset); },
           [m](uint32_t offset, uint32_t, uint32_t value) { m->Write(offset, value); }});
  return *m;
}

}  // namespace simfw
