// Traps: debug services, state changes and the request loop of the stopped target.
#include "debugger/debugger_internal.h"
#include "debugger/x86/trap_vectors.h"
#include "arch/image_state.h"
#include "firmware/physical.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kServicePrint = 1;
constexpr UINT32 kServicePrompt = 2;
constexpr UINT32 kServiceLoadSymbols = 3;
constexpr UINT32 kServiceUnloadSymbols = 4;
// Text that keeps a debug I/O packet within the largest byte count.
constexpr UINT32 kDebugIoTextLimit = kKdMaximumByteCount - sizeof(KdDebugIo);
// A symbol name and its zero byte beside the state change.
constexpr UINT32 kSymbolNameLimit = kKdMaximumByteCount - sizeof(KdStateChange) - 1;

// One message and one data buffer serve requests, replies, polling and outgoing text, so each
// receive destroys what was there.
IMAGE_STATE constinit UINT8 gMessage[sizeof(KdManipulateState)] = {};
IMAGE_STATE constinit UINT8 gData[kDebuggerDataBufferSize] = {};

UINT32 Min(UINT32 a, UINT32 b) { return a < b ? a : b; }
// The protocol's address fields are 64 bits wide: 0x80001000 becomes 0xFFFFFFFF80001000, and
// 0x00401000 stays as it is.
UINT64 SignExtend(UINT32 value) { return static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(value))); }

// The instruction bytes at EIP as the program has them: breakpoints among them are removed.
void FillInstructionStream(KdStateChange *change, UINT32 eip) {
  // Each pass removes one breakpoint and reads the bytes again, until none is left in the range.
  // The count may be short if memory ends early, and the search then covers just the bytes read.
  for (;;) {
    change->instructionCount =
        static_cast<UINT16>(DebugMemoryRead(eip, change->instructionStream, kKdInstructionStreamSize));
    const UINT32 handle = BreakpointWithin(eip, change->instructionCount);
    if (!handle || !BreakpointDelete(handle)) return;
    if (BreakpointWithin(eip, change->instructionCount) == handle) return;  // its byte could not go back
  }
}

void FillCommon(KdStateChange *change, UINT32 newState, const ProcessorState *state) {
  const X86Context &c = state->context;
  change->newState = newState;
  change->processorCount = 1;
  change->programCounter = SignExtend(c.eip);
  change->dr6 = state->special.dr6;
  change->dr7 = state->special.dr7;
  change->reportFlags = 1;  // segment registers included
  change->segCs = static_cast<UINT16>(c.segCs);
  change->segDs = static_cast<UINT16>(c.segDs);
  change->segEs = static_cast<UINT16>(c.segEs);
  change->segFs = static_cast<UINT16>(c.segFs);
  change->eflags = c.eflags;
}

// Debug services are the loader's own calls: their addresses are its own buffers.
void *At(UINT32 address) { return PhysToPtr(address); }

// Copies the caller's text into the shared data buffer and returns its length, cut to what one
// packet holds; a null address gives 0.
UINT32 TakeText(UINT32 address, UINT32 length) {
  length = Min(length, kDebugIoTextLimit);
  if (!address) return 0;
  MemCopy(gData, At(address), length);
  return length;
}

UINT32 ServicePrint(UINT32 text, UINT32 length) {
  if (gBootDebugger.hostAbsent) return kNtDebuggerInactive;
  KdDebugIo io = {};
  io.apiNumber = kKdPrintString;
  io.length = TakeText(text, length);
  DebuggerSend(kKdPacketDebugIo, &io, sizeof io, gData, io.length);
  // The poll receives into the same buffers, so it has to follow the send. A waiting break-in
  // reaches the caller as the breakpoint status.
  return BootDebuggerPollBreakIn() ? kNtBreakpoint : kNtSuccess;
}

// Waits until the host answers. Starting from the resend result makes the first pass send the
// prompt; after that it goes out again only when the host asks for it, and other results simply
// wait on.
UINT32 ServicePrompt(UINT32 prompt, UINT32 promptLength, UINT32 reply, UINT32 capacity) {
  KdDebugIo io = {};
  io.apiNumber = kKdGetString;
  io.replyLength = capacity;
  UINT32 result = kKdReceiveResend;
  UINT32 received = 0;
  while (result != kKdReceiveOk) {
    if (result == kKdReceiveResend) {
      // Copied afresh on each send because the receive in between uses the same buffer.
      io.length = TakeText(prompt, promptLength);
      DebuggerSend(kKdPacketDebugIo, &io, sizeof io, gData, io.length);
    }
    KdDebugIo answer;
    UINT32 answerLength = 0;
    result = DebuggerReceive(kKdPacketDebugIo, &answer, sizeof answer, &answerLength, gData, sizeof gData, &received);
  }
  // The answer is cut to the caller's capacity and gets no terminating zero; the returned length
  // marks its end.
  const UINT32 length = Min(received, capacity);
  if (reply) MemCopy(At(reply), gData, length);
  return reply ? length : 0;
}

// Reports an image loaded or unloaded and then serves the host like any other stop. Both records
// are optional: without info the numbers are 0, and without a name no path is sent.
void ServiceSymbols(UINT32 service, UINT32 nameRecord, UINT32 infoRecord, ProcessorState *state) {
  if (gBootDebugger.hostAbsent) return;
  UINT32 info[4] = {};
  if (infoRecord) MemCopy(info, At(infoRecord), sizeof info);
  UINT32 nameLength = 0;
  KdCountedString32 name = {};
  if (nameRecord) MemCopy(&name, At(nameRecord), sizeof name);
  if (name.buffer) {
    nameLength = Min(name.length, kSymbolNameLimit);
    MemCopy(gData, At(name.buffer), nameLength);
  }
  KdStateChange change = {};
  FillCommon(&change, kKdStateLoadSymbols, state);
  FillInstructionStream(&change, state->context.eip);
  // Counts the terminating zero, so a name record with an empty buffer still gives length 1, while
  // no record gives 0.
  change.loadSymbols.pathNameLength = nameRecord ? nameLength + 1 : 0;
  change.loadSymbols.imageBase = SignExtend(info[0]);
  change.loadSymbols.processId = info[1];
  change.loadSymbols.checksum = info[2];
  change.loadSymbols.imageSize = info[3];
  change.loadSymbols.unload = service == kServiceUnloadSymbols;
  UINT32 dataLength = 0;
  if (nameRecord) {
    gData[nameLength] = 0;
    dataLength = nameLength + 1;
  }
  // How the host resumed is of no interest here, as there is no exception to pass on.
  ReportStateAndServe(&change, gData, dataLength, state);
}

// Reports an exception and returns the host's verdict. The breakpoints at EIP are taken out first,
// so the host sees the program's own bytes.
Resume ReportException(const ExceptionRecord32 *record, ProcessorState *state) {
  KdStateChange change = {};
  FillCommon(&change, kKdStateException, state);
  FillInstructionStream(&change, state->context.eip);
  KdExceptionReport &e = change.exception;
  e.code = record->code;
  e.flags = record->flags;
  e.nestedRecord = SignExtend(record->nestedRecord);
  e.address = SignExtend(record->address);
  // The count comes from the trap record; the cap keeps the loop below within the parameter
  // arrays.
  e.parameterCount = Min(record->parameterCount, kExceptionMaximumParameters);
  for (UINT32 i = 0; i < e.parameterCount; ++i) e.parameters[i] = SignExtend(record->parameters[i]);
  e.firstChance = 1;
  return ReportStateAndServe(&change, nullptr, 0, state);
}

}  // namespace

UINT8 *DebuggerMessageBuffer() { return gMessage; }
UINT8 *DebuggerDataBuffer() { return gData; }

void DebuggerSend(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength) {
  if (gBootDebugger.transport) gBootDebugger.transport->send(type, message, messageLength, data, dataLength);
}

UINT32 DebuggerReceive(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength, void *data,
                       UINT32 dataCapacity, UINT32 *dataLength) {
  // Reported as a timeout, which to a caller looks the same as a silent link.
  if (!gBootDebugger.transport) return kKdReceiveTimeout;
  return gBootDebugger.transport->receive(wantedType, message, messageCapacity, messageLength, data, dataCapacity,
                                          dataLength);
}

// Answers false unless the traps are live. A break-in already noted is consumed, so it is reported
// once; otherwise the link is polled, which overwrites both shared buffers.
bool BootDebuggerPollBreakIn() {
  if (!gBootDebugger.initialised || TrapsDisabled()) return false;
  if (gBootDebugger.breakInPending) {
    gBootDebugger.breakInPending = false;
    return true;
  }
  UINT32 length = 0, dataLength = 0;
  return DebuggerReceive(kKdPacketPollBreakIn, gMessage, sizeof gMessage, &length, gData, sizeof gData, &dataLength) ==
         kKdReceiveOk;
}

// The outer loop sends the state change and the inner one serves requests until one of them
// resumes the target. A resend result leaves the inner loop, so the same change goes out again.
Resume ReportStateAndServe(KdStateChange *change, const void *data, UINT32 dataLength, ProcessorState *state) {
  for (;;) {
    DebuggerSend(kKdPacketStateChange, change, sizeof *change, data, dataLength);
    // With nobody to answer, waiting would hang the loader, so the target goes on as if the
    // exception had been handled.
    if (gBootDebugger.hostAbsent || !gBootDebugger.transport) return Resume::Handled;
    for (;;) {
      UINT32 messageLength = 0, requestData = 0;
      UINT32 result = kKdReceiveTimeout;
      while (result == kKdReceiveTimeout)
        result = DebuggerReceive(kKdPacketStateManipulate, gMessage, sizeof gMessage, &messageLength, gData,
                                 sizeof gData, &requestData);
      if (result == kKdReceiveResend) break;  // the state change goes again
      Resume resume = Resume::Handled;
      if (ServeManipulateRequest(state, requestData, &resume)) return resume;
    }
  }
}

// Entry point of the traps. A breakpoint with a nonzero first parameter is a service call with its
// arguments in the next two; everything else is reported as an exception. False means not handled,
// which covers missing state, an unknown service and a refusal by the host.
bool BootDebuggerTrap(ExceptionRecord32 *record, UINT32, TrapFrame *frame) {
  ProcessorState *state = GetProcessorState();
  if (!state || !record || !frame) return false;
  state->context.contextFlags = kX86ContextFlagsReported;
  const UINT32 service = record->parameterCount ? record->parameters[0] : 0;
  if (record->code == kExceptionBreakpoint && service != 0) {
    const UINT32 ecx = record->parameters[1], edx = record->parameters[2];
    switch (service) {
      case kServicePrint:
        frame->eax = ServicePrint(ecx, edx & 0xFFFF);
        // Steps over the one-byte breakpoint instruction, which would otherwise trap again on
        // return.
        frame->eip += 1;
        return true;
      case kServicePrompt:
        frame->eax = ServicePrompt(ecx, edx & 0xFFFF, frame->ebx, frame->edi & 0xFFFF);
        frame->eip += 1;
        return true;
      case kServiceLoadSymbols:
      case kServiceUnloadSymbols: {
        // A symbol report lets the host read and change registers, so the full context is
        // exchanged here, unlike for print and prompt, which work on the frame alone.
        FrameToContext(frame, state);
        const UINT32 eip = state->context.eip;
        ServiceSymbols(service, ecx, edx, state);
        // If the host moved EIP, its choice stands; otherwise the breakpoint instruction is
        // stepped over.
        if (state->context.eip == eip) state->context.eip += 1;
        ContextToFrame(frame, state);
        return true;
      }
      default:
        return false;
    }
  }
  FrameToContext(frame, state);
  const Resume resume = ReportException(record, state);
  // Carries the host's register changes back to the frame, whether or not it handled the
  // exception.
  ContextToFrame(frame, state);
  return resume == Resume::Handled;
}
