// The host's state-manipulate requests against the stopped target.
#include "debugger/debugger_internal.h"
#include "debugger/x86/hardware_access.h"
#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kBusDataPciConfiguration = 4;

// What happens once a request has been dealt with. Reply answers and keeps the target stopped,
// Resume lets it go without an answer, ReplyThenResume does both in that order, and Nothing goes
// back for the next request silently.
enum class After { Reply, Resume, ReplyThenResume, Nothing };

struct Outcome {
  After after;
  // Bytes of the data buffer that follow the reply message; at 0 the message goes out alone.
  UINT32 replyData;
  UINT32 resumeStatus;  // when the target resumes: negative reports the exception not handled
};

UINT32 Min(UINT32 a, UINT32 b) { return a < b ? a : b; }
UINT32 StatusFor(bool ok) { return ok ? kNtSuccess : kNtUnsuccessful; }
// NT status values carry failure in the top bit, so 0x80010001 counts as negative and 0x00010002
// does not.
bool Negative(UINT32 status) { return (status & 0x80000000u) != 0; }

// Control space is the processor-state block; the range must lie inside its 800 bytes.
bool ControlRange(UINT64 offset, UINT32 count) {
  // The offset is checked first so that the subtraction cannot wrap. Offset 796 with count 8 fails
  // because only 4 bytes are left, while offset 800 with count 0 passes.
  return offset <= kControlSpaceSize && count <= kControlSpaceSize - offset;
}

// One value pointer serves both directions: it is the source of a write and the destination of a
// read. When a check fails, neither the port nor *value is touched.
UINT32 PortAccess(UINT64 port, UINT32 size, UINT32 *value, bool write) {
  if (size != 1 && size != 2 && size != 4) return kNtInvalidParameter;
  // Alignment is tested before the range, so a 2-byte access at port 0x10001 reports misalignment
  // rather than an invalid parameter.
  if ((size == 2 && (port & 1)) || (size == 4 && (port & 3))) return kNtDatatypeMisalignment;
  // Ports are 16-bit: a larger number names no port, and is not cut down to another one.
  if (port > 0xFFFF || port + size - 1 > 0xFFFF) return kNtInvalidParameter;
  const UINT16 p = static_cast<UINT16>(port);
  if (write) {
    if (size == 1)
      PortWrite8(p, static_cast<UINT8>(*value));
    else if (size == 2)
      PortWrite16(p, static_cast<UINT16>(*value));
    else
      PortWrite32(p, *value);
  } else {
    *value = size == 1 ? PortRead8(p) : size == 2 ? PortRead16(p) : PortRead32(p);
  }
  return kNtSuccess;
}

// The status is judged against the capped count, not the host's. A request for 8192 bytes that
// yields 3944 succeeds with actual at 3944, and the host has to ask again for the rest. A read
// that stops early reports failure but still sends the bytes it got.
void ReadMemory(KdManipulateState *m, UINT8 *data, bool physical, Outcome *out) {
  const UINT32 count = Min(m->memory.count, kDebuggerTransferLimit);
  const UINT64 address = m->memory.address;
  // A virtual address is cut to its low 32 bits, which turns a sign-extended 0xFFFFFFFF80001000
  // back into 0x80001000. A physical address keeps all 64 bits so that one above 4 GB is refused
  // instead of wrapping to a low one.
  const UINT32 n =
      physical ? DebugPhysicalRead(address, data, count) : DebugMemoryRead(static_cast<UINT32>(address), data, count);
  m->memory.actual = n;
  m->returnStatus = StatusFor(n == count);
  out->replyData = n;
}

// The length is what arrived with the packet; the count in the message is not consulted. The host
// learns from actual how far a partial write got.
void WriteMemory(KdManipulateState *m, const UINT8 *data, UINT32 dataLength, bool physical) {
  const UINT64 address = m->memory.address;
  const UINT32 n = physical ? DebugPhysicalWrite(address, data, dataLength)
                            : DebugMemoryWrite(static_cast<UINT32>(address), data, dataLength);
  m->memory.actual = n;
  m->returnStatus = StatusFor(n == dataLength);
}

// Unlike the memory requests this is all or nothing: a range that leaves the block moves no bytes.
// A write changes the saved processor state directly, so it shows in later requests of the same
// stop.
void ControlSpace(KdManipulateState *m, ProcessorState *state, UINT8 *data, UINT32 dataLength, bool write,
                  Outcome *out) {
  UINT32 count = Min(m->memory.count, kDebuggerTransferLimit);
  // Bytes beyond what the host sent are leftovers in the buffer and must not reach the processor
  // state.
  if (write) count = Min(count, dataLength);
  const UINT64 offset = m->memory.address;
  // Cleared before the range check so that a refused request reports 0 bytes.
  m->memory.actual = 0;
  if (!ControlRange(offset, count)) {
    m->returnStatus = kNtUnsuccessful;
    return;
  }
  auto *space = reinterpret_cast<UINT8 *>(state) + offset;
  if (write) {
    MemCopy(space, data, count);
  } else {
    MemCopy(data, space, count);
    out->replyData = count;
  }
  m->memory.actual = count;
  m->returnStatus = kNtSuccess;
}

void Io(KdManipulateState *m, bool write) {
  UINT32 value = write ? m->io.value : 0;
  // The request doubles as the reply, so the field is cleared first; a failed read then returns 0
  // instead of whatever the host had put there.
  if (!write) m->io.value = 0;
  m->returnStatus = PortAccess(m->io.port, m->io.size, &value, write);
  if (!write && m->returnStatus == kNtSuccess) m->io.value = value;
}

// Works as Io does on the extended form of the message, of which just the port, size and value are
// used.
void IoExtended(KdManipulateState *m, bool write) {
  UINT32 value = write ? m->ioExtended.value : 0;
  if (!write) m->ioExtended.value = 0;
  m->returnStatus = PortAccess(m->ioExtended.port, m->ioExtended.size, &value, write);
  if (!write && m->returnStatus == kNtSuccess) m->ioExtended.value = value;
}

void GetVersion(KdManipulateState *m) {
  // Built apart and stored whole, so that fields left unset go out as zero and not as bytes of the
  // request that shares the message.
  KdVersion v = {};
  v.majorVersion = 0x040C;
  v.minorVersion = 0x1770;
  v.protocolVersion = 6;
  v.flags = 2;
  // The PE machine number of 32-bit x86.
  v.machineType = 0x014C;
  v.maxPacketType = 12;
  v.maxStateChange = 2;
  v.maxManipulate = 0x29;
  // The module record must have been built by now; start-up does that before the traps go live.
  v.kernelBase = ModuleRecord()->imageBase;
  v.moduleList = static_cast<UINT32>(PtrToPhys(ModuleListHead()));
  v.debuggerDataList = 0;
  m->version = v;
  m->returnStatus = kNtSuccess;
}

// Deletes and adds breakpoints in one request and returns the entries with their new handles. A
// nonzero continue status makes the target resume after the reply, and zero keeps it stopped. A
// malformed request changes no breakpoint, returns no entries and resumes with a failure status.
void WriteBreakpointEx(KdManipulateState *m, UINT8 *data, UINT32 dataLength, Outcome *out) {
  const UINT32 count = m->breakpointEx.count;
  UINT32 resumeStatus = m->breakpointEx.continueStatus;
  // The count is bounded before it is multiplied, so the product cannot overflow, and the data
  // must match it exactly.
  if (count > kBreakpointCount || dataLength != count * sizeof(KdBreakpointExEntry)) {
    m->returnStatus = kNtUnsuccessful;
    resumeStatus = kNtUnsuccessful;
  } else {
    m->returnStatus = kNtSuccess;
    auto *entries = reinterpret_cast<KdBreakpointExEntry *>(data);
    // All deletions come before the first addition, so a full table of 32 can swap breakpoints in
    // a single request. One failure marks the status but does not stop the remaining entries.
    for (UINT32 i = 0; i < count; ++i) {
      if (!entries[i].handle) continue;
      if (!BreakpointDelete(entries[i].handle)) m->returnStatus = kNtUnsuccessful;
      // An entry with no address to add then goes back with handle 0 instead of a handle that has
      // been given up.
      entries[i].handle = 0;
    }
    for (UINT32 i = 0; i < count; ++i) {
      if (!entries[i].address) continue;
      entries[i].handle = BreakpointAdd(entries[i].address);
      if (!entries[i].handle) m->returnStatus = kNtUnsuccessful;
    }
    out->replyData = dataLength;
  }
  out->resumeStatus = resumeStatus;
  if (resumeStatus) out->after = After::ReplyThenResume;
}

// Deletes each listed handle. A handle that fails turns the whole status to failure, yet the
// others are still deleted and the list goes back unchanged.
void RestoreBreakpointEx(KdManipulateState *m, const UINT8 *data, UINT32 dataLength, Outcome *out) {
  const UINT32 count = m->breakpointEx.count;
  if (count > kBreakpointCount || dataLength != count * sizeof(UINT32)) {
    m->returnStatus = kNtUnsuccessful;
    return;
  }
  m->returnStatus = kNtSuccess;
  for (UINT32 i = 0; i < count; ++i) {
    UINT32 handle;
    // Copied out bytewise because the data is a plain byte buffer with no promise of alignment.
    MemCopy(&handle, data + i * sizeof handle, sizeof handle);
    if (!BreakpointDelete(handle)) m->returnStatus = kNtUnsuccessful;
  }
  out->replyData = dataLength;
}

void BusData(KdManipulateState *m, UINT8 *data, UINT32 dataLength, bool write, Outcome *out) {
  // A copy of the request, since the length field is overwritten with the result.
  KdBusDataRequest r = m->busData;
  if (r.busDataType != kBusDataPciConfiguration) {
    m->returnStatus = kNtUnsuccessful;
    return;
  }
  UINT32 length = Min(r.length, kDebuggerTransferLimit);
  if (write) length = Min(length, dataLength);  // only what the host sent can be written
  // The slot packs the device in its low five bits and the function in the next three: 0x43 is
  // device 3, function 2.
  const UINT32 device = r.slot & 0x1F, function = (r.slot >> 5) & 7;
  const UINT32 n = write ? PciBusDataWrite(r.bus, device, function, r.offset, data, length)
                         : PciBusDataRead(r.bus, device, function, r.offset, data, length);
  m->busData.length = n;
  // Bytes past the end of configuration space count as missing: 32 bytes from offset 0xF0 yield
  // 16, so the status is failure although the 16 are returned.
  m->returnStatus = StatusFor(n == length);
  if (!write) out->replyData = n;
}

}  // namespace

// The request is edited in place in the message buffer and sent back as its own reply, so fields a
// handler leaves alone return as the host sent them. *resume is written only when the result is
// true.
bool ServeManipulateRequest(ProcessorState *state, UINT32 dataLength, Resume *resume) {
  auto *m = reinterpret_cast<KdManipulateState *>(DebuggerMessageBuffer());
  UINT8 *data = DebuggerDataBuffer();
  if (dataLength > kDebuggerDataBufferSize) dataLength = kDebuggerDataBufferSize;
  Outcome out = {After::Reply, 0, 0};

  switch (m->apiNumber) {
    case kKdReadVirtualMemory:
      ReadMemory(m, data, false, &out);
      break;
    case kKdWriteVirtualMemory:
      WriteMemory(m, data, dataLength, false);
      break;
    case kKdReadPhysicalMemory:
      ReadMemory(m, data, true, &out);
      break;
    case kKdWritePhysicalMemory:
      WriteMemory(m, data, dataLength, true);
      break;
    case kKdGetContext:
      MemCopy(data, &state->context, sizeof state->context);
      out.replyData = sizeof state->context;
      m->returnStatus = kNtSuccess;
      break;
    case kKdSetContext:
      // A short context would fill the rest of the registers with stale buffer bytes.
      if (dataLength < sizeof state->context) {
        m->returnStatus = kNtUnsuccessful;
        break;
      }
      MemCopy(&state->context, data, sizeof state->context);
      m->returnStatus = kNtSuccess;
      break;
    case kKdWriteBreakpoint: {
      const UINT32 handle = BreakpointAdd(m->writeBreakpoint.address);
      m->writeBreakpoint.handle = handle;
      m->returnStatus = StatusFor(handle != 0);
      break;
    }
    case kKdRestoreBreakpoint:
      m->returnStatus = StatusFor(BreakpointDelete(m->restoreBreakpoint.handle));
      break;
    // Sends no reply: the host next hears from the target at its following stop or output.
    case kKdContinue:
      out.resumeStatus = m->continueRequest.status;
      out.after = After::Resume;
      break;
    case kKdContinue2: {
      const KdContinueRequest c = m->continueRequest;
      out.resumeStatus = c.status;
      out.after = After::Resume;
      // With a failure status the trace flag and debug registers stay as they are, and the
      // exception is passed on as not handled.
      if (Negative(c.status)) break;
      if (c.traceFlag == 1)
        state->context.eflags |= kEflagsTrap;
      else
        state->context.eflags &= ~kEflagsTrap;
      state->special.dr7 = c.dr7;
      // The processor does not clear DR6 by itself, so old causes would show up again in the next
      // stop.
      state->special.dr6 = 0;
      break;
    }
    case kKdReadControlSpace:
      ControlSpace(m, state, data, dataLength, false, &out);
      break;
    case kKdWriteControlSpace:
      ControlSpace(m, state, data, dataLength, true, &out);
      break;
    case kKdReadIoSpace:
      Io(m, false);
      break;
    case kKdWriteIoSpace:
      Io(m, true);
      break;
    case kKdReadIoSpaceExtended:
      IoExtended(m, false);
      break;
    case kKdWriteIoSpaceExtended:
      IoExtended(m, true);
      break;
    case kKdReboot:
      // A cold reset does not normally return. Should it do so, the host gets no reply and the
      // target stays stopped, waiting for the next request.
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      out.after = After::Nothing;
      break;
    case kKdGetVersion:
      GetVersion(m);
      break;
    case kKdWriteBreakpointEx:
      WriteBreakpointEx(m, data, dataLength, &out);
      break;
    case kKdRestoreBreakpointEx:
      RestoreBreakpointEx(m, data, dataLength, &out);
      break;
    case kKdGetBusData:
      BusData(m, data, dataLength, false, &out);
      break;
    case kKdSetBusData:
      BusData(m, data, dataLength, true, &out);
      break;
    default:
      // An unknown request is still answered, so the host is not left waiting for a reply.
      m->returnStatus = kNtUnsuccessful;
      break;
  }

  if (out.after == After::Reply || out.after == After::ReplyThenResume)
    DebuggerSend(kKdPacketStateManipulate, m, sizeof *m, out.replyData ? data : nullptr, out.replyData);
  if (out.after == After::Resume || out.after == After::ReplyThenResume) {
    *resume = Negative(out.resumeStatus) ? Resume::NotHandled : Resume::Handled;
    return true;
  }
  return false;
}
