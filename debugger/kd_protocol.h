// The KD protocol as this target speaks it: packet headers, the messages in their 64-bit
// forms, the manipulate requests, and the records the host walks. All little-endian.
#pragma once
#include "efi/efi_types.h"

// 64-bit fields of the packed records: the loader's UINT64 carries an 8-byte alignment that
// packing does not undo on the firmware target.
typedef unsigned long long KdU64;

// Leads every header built by KdDataHeader. The four bytes are equal, so the value reads the same
// in either byte order.
constexpr UINT32 kKdDataLeader = 0x30303030;     // "0000"
// Leads a packet that is a header and nothing else, with byte count and checksum 0.
constexpr UINT32 kKdControlLeader = 0x69696969;  // "iiii"
// Arrives on its own, outside any packet; the link code knows it by a message too short to hold a
// header.
constexpr UINT8 kKdBreakInByte = 0x62;           // "b"
// Limits message and data together, without the header, so the longest packet takes 4016 bytes.
constexpr UINT32 kKdMaximumByteCount = 4000;

constexpr UINT16 kKdPacketStateManipulate = 2;
constexpr UINT16 kKdPacketDebugIo = 3;
// Besides being a control type, this serves as the wanted type with which a sender waits for its
// acknowledgement.
constexpr UINT16 kKdPacketAcknowledge = 4;
// Asks the other side to transmit its unacknowledged packet again. This target sends it with id 0.
constexpr UINT16 kKdPacketResend = 5;
// Puts both packet ids back to kKdInitialPacketId; the target answers a reset with a reset.
constexpr UINT16 kKdPacketReset = 6;
constexpr UINT16 kKdPacketStateChange = 7;
// In the link code this is a wanted type that asks the link's read for a break-in and nothing
// else; no packet is matched against it.
constexpr UINT16 kKdPacketPollBreakIn = 8;  // receive only
constexpr UINT16 kKdPacketFileIo = 11;
constexpr UINT16 kKdPacketTraceIo = 9;

// Data ids alternate in the lowest bit, 0x80800000 and 0x80800001, which is enough to tell a
// repeat from the next packet while one is in flight.
constexpr UINT32 kKdInitialPacketId = 0x80800000;
// An extra bit in the id of a packet to send. It is masked off before the id is compared with an
// acknowledgement, and cleared once a packet has been delivered.
constexpr UINT32 kKdSyncPacketId = 0x00000800;

// Results of a receive.
constexpr UINT32 kKdReceiveOk = 0;
// Nothing arrived. This is the one result that counts against the sender's retries.
constexpr UINT32 kKdReceiveTimeout = 1;
// The caller should transmit again. It follows a resend request, and also a reset, a break-in or a
// read that failed.
constexpr UINT32 kKdReceiveResend = 2;

// NT statuses in replies and debug-service results.
constexpr UINT32 kNtSuccess = 0;
// NT keeps the severity in the top two bits: values starting with 0xC are errors, those starting
// with 0x8 are warnings.
constexpr UINT32 kNtUnsuccessful = 0xC0000001;
constexpr UINT32 kNtBreakpoint = 0x80000003;
constexpr UINT32 kNtDatatypeMisalignment = 0x80000002;
constexpr UINT32 kNtInvalidParameter = 0xC000000D;
constexpr UINT32 kNtDebuggerInactive = 0xC000009D;

#pragma pack(push, 1)

// Precedes every packet on the wire. Its size is also the threshold below which received bytes are
// examined for a break-in.
struct KdPacketHeader {
  UINT32 leader;
  UINT16 type;
  // Message plus data, header excluded: a 56-byte message with 100 data bytes gives 156.
  // KdDataHeader narrows the sum to 16 bits, so callers must stay within kKdMaximumByteCount.
  UINT16 byteCount;
  UINT32 id;
  // Covers message and data but not the header. At 4000 bytes of 255 the sum is 1020000, so 32
  // bits cannot overflow.
  UINT32 checksum;
};
// The asserts here and below pin the wire layout. The host reads fields by offset, so a moved
// field has to stop the build.
static_assert(sizeof(KdPacketHeader) == 16);
static_assert(__builtin_offsetof(KdPacketHeader, type) == 4);
static_assert(__builtin_offsetof(KdPacketHeader, byteCount) == 6);
static_assert(__builtin_offsetof(KdPacketHeader, id) == 8);
static_assert(__builtin_offsetof(KdPacketHeader, checksum) == 12);

// ---- state change (type 7) ------------------------------------------------------------
constexpr UINT32 kKdStateException = 0x3030;
// A report of this kind may be dropped when no host answers; kKdStateException may not, so the
// target keeps repeating it.
constexpr UINT32 kKdStateLoadSymbols = 0x3031;

// 32 bytes of fixed fields, 15 parameters of 8 bytes and two closing words: 32 + 120 + 8 = 160.
struct KdExceptionReport {
  UINT32 code;
  UINT32 flags;
  KdU64 nestedRecord;
  KdU64 address;
  UINT32 parameterCount;
  // Packing inserts no padding, so this word is what puts the parameters at offset 32.
  UINT32 zero;
  KdU64 parameters[15];
  // Stands after the full array, so its offset is 152 however many parameters are in use.
  UINT32 firstChance;
  UINT32 spare;
};
static_assert(sizeof(KdExceptionReport) == 160);
static_assert(__builtin_offsetof(KdExceptionReport, address) == 16);
static_assert(__builtin_offsetof(KdExceptionReport, parameterCount) == 24);
static_assert(__builtin_offsetof(KdExceptionReport, parameters) == 32);
static_assert(__builtin_offsetof(KdExceptionReport, firstChance) == 152);

// Padded to the size of KdExceptionReport, with which it shares a union in KdStateChange.
struct KdLoadSymbolsReport {
  // Gives the length only; the record has no field for the path itself.
  UINT32 pathNameLength;
  UINT32 spare;
  KdU64 imageBase;
  KdU64 processId;
  UINT32 checksum;
  UINT32 imageSize;
  UINT8 unload;
  // The fields above end at byte 33, and 33 + 127 = 160.
  UINT8 rest[127];
};
static_assert(sizeof(KdLoadSymbolsReport) == 160);
static_assert(__builtin_offsetof(KdLoadSymbolsReport, imageBase) == 8);
static_assert(__builtin_offsetof(KdLoadSymbolsReport, processId) == 16);
static_assert(__builtin_offsetof(KdLoadSymbolsReport, checksum) == 24);
static_assert(__builtin_offsetof(KdLoadSymbolsReport, imageSize) == 28);
static_assert(__builtin_offsetof(KdLoadSymbolsReport, unload) == 32);

constexpr UINT32 kKdInstructionStreamSize = 16;

// The message of a state change: 32 bytes common to both kinds, a 160-byte report and 48 bytes of
// processor state, 240 in all.
struct KdStateChange {
  // Selects the member of the union. It must stay the first word, because KdPacketMayGiveUp reads
  // it from there.
  UINT32 newState;
  UINT16 processorLevel;
  UINT16 processor;
  UINT32 processorCount;
  UINT32 spare;
  KdU64 thread;
  KdU64 programCounter;
  // Both reports take 160 bytes, so dr6 and what follows keep their offsets whichever is used.
  union {
    KdExceptionReport exception;
    KdLoadSymbolsReport loadSymbols;
  };
  UINT32 dr6;
  UINT32 dr7;
  // Cannot exceed kKdInstructionStreamSize, the room in instructionStream.
  UINT16 instructionCount;
  UINT16 reportFlags;
  UINT8 instructionStream[kKdInstructionStreamSize];
  UINT16 segCs, segDs, segEs, segFs;
  UINT32 eflags;
  KdU64 zero;
};
static_assert(sizeof(KdStateChange) == 240);
static_assert(__builtin_offsetof(KdStateChange, processorCount) == 8);
static_assert(__builtin_offsetof(KdStateChange, thread) == 16);
static_assert(__builtin_offsetof(KdStateChange, programCounter) == 24);
static_assert(__builtin_offsetof(KdStateChange, exception) == 32);
static_assert(__builtin_offsetof(KdStateChange, exception.parameters) == 64);
static_assert(__builtin_offsetof(KdStateChange, exception.firstChance) == 184);
static_assert(__builtin_offsetof(KdStateChange, loadSymbols.imageBase) == 40);
static_assert(__builtin_offsetof(KdStateChange, loadSymbols.unload) == 64);
static_assert(__builtin_offsetof(KdStateChange, dr6) == 192);
static_assert(__builtin_offsetof(KdStateChange, instructionCount) == 200);
static_assert(__builtin_offsetof(KdStateChange, reportFlags) == 202);
static_assert(__builtin_offsetof(KdStateChange, instructionStream) == 204);
static_assert(__builtin_offsetof(KdStateChange, segCs) == 220);
static_assert(__builtin_offsetof(KdStateChange, segFs) == 226);
static_assert(__builtin_offsetof(KdStateChange, eflags) == 228);
static_assert(__builtin_offsetof(KdStateChange, zero) == 232);

// ---- state manipulate (type 2): the request parts -----------------------------------
struct KdMemoryRequest {  // read and write of virtual or physical memory, control space
  KdU64 address;
  UINT32 count;
  // Kept apart from count so that a reply can report a transfer that moved fewer bytes than
  // requested.
  UINT32 actual;
};
static_assert(sizeof(KdMemoryRequest) == 16);
static_assert(__builtin_offsetof(KdMemoryRequest, actual) == 12);

struct KdWriteBreakpointRequest {
  KdU64 address;
  // Identifies the breakpoint afterwards: KdRestoreBreakpointRequest carries a handle and no
  // address.
  UINT32 handle;
};
static_assert(__builtin_offsetof(KdWriteBreakpointRequest, handle) == 8);

struct KdRestoreBreakpointRequest {
  UINT32 handle;
};

struct KdContinueRequest {  // Continue, and Continue2 with the trace flag and DR7
  UINT32 status;
  UINT32 traceFlag;
  UINT32 dr7;
};
static_assert(__builtin_offsetof(KdContinueRequest, dr7) == 8);

struct KdIoRequest {
  KdU64 port;
  UINT32 size;
  // Holds the value in either direction, which limits one access to four bytes.
  UINT32 value;
};
static_assert(sizeof(KdIoRequest) == 16);
static_assert(__builtin_offsetof(KdIoRequest, value) == 12);

// The order differs from KdIoRequest, with size first and port at 16, so the two cannot stand in
// for each other. Without packing the size would be 32 rather than 28.
struct KdIoExtendedRequest {
  UINT32 size;
  UINT32 interfaceType;
  UINT32 bus;
  UINT32 addressSpace;
  KdU64 port;
  UINT32 value;
};
static_assert(sizeof(KdIoExtendedRequest) == 28);
static_assert(__builtin_offsetof(KdIoExtendedRequest, port) == 16);
static_assert(__builtin_offsetof(KdIoExtendedRequest, value) == 24);

// The largest member of the request union, filling all 40 bytes.
struct KdVersion {
  UINT16 majorVersion;
  UINT16 minorVersion;
  UINT8 protocolVersion;
  UINT8 secondaryVersion;
  UINT16 flags;
  UINT16 machineType;
  UINT8 maxPacketType;
  UINT8 maxStateChange;
  UINT8 maxManipulate;
  UINT8 simulation;
  // Brings the 64-bit addresses to offset 16.
  UINT16 unused;
  KdU64 kernelBase;
  KdU64 moduleList;
  KdU64 debuggerDataList;
};
static_assert(sizeof(KdVersion) == 40);
static_assert(__builtin_offsetof(KdVersion, machineType) == 8);
static_assert(__builtin_offsetof(KdVersion, maxPacketType) == 10);
static_assert(__builtin_offsetof(KdVersion, simulation) == 13);
static_assert(__builtin_offsetof(KdVersion, kernelBase) == 16);
static_assert(__builtin_offsetof(KdVersion, moduleList) == 24);
static_assert(__builtin_offsetof(KdVersion, debuggerDataList) == 32);

// The entries are not in this record. At 16 bytes each, a packet has room for 246 of them after
// the 56-byte message: (4000 - 56) / 16.
struct KdBreakpointExRequest {
  UINT32 count;
  UINT32 continueStatus;
};

struct KdBreakpointExEntry {
  KdU64 address;
  UINT32 handle;
  UINT32 spare;
};
static_assert(sizeof(KdBreakpointExEntry) == 16);
static_assert(__builtin_offsetof(KdBreakpointExEntry, handle) == 8);

// Describes the range only; the record has no room for the bytes read or written.
struct KdBusDataRequest {
  UINT32 busDataType;
  UINT32 bus;
  UINT32 slot;
  UINT32 offset;
  UINT32 length;
};
static_assert(sizeof(KdBusDataRequest) == 20);
static_assert(__builtin_offsetof(KdBusDataRequest, length) == 16);

// The message is 16 bytes of common fields plus this part, 56 in total. The link code sizes its
// scratch buffer from that.
constexpr UINT32 kKdRequestPartSize = 40;

// One record serves all manipulate requests; apiNumber tells which member of the union applies.
struct KdManipulateState {
  UINT32 apiNumber;
  UINT16 processorLevel;
  UINT16 processor;
  UINT32 returnStatus;
  UINT32 unused;
  union {
    // Keeps the union at 40 bytes when a smaller member is used. A member that outgrew it would
    // trip the size assert below.
    UINT8 bytes[kKdRequestPartSize];
    KdMemoryRequest memory;
    KdWriteBreakpointRequest writeBreakpoint;
    KdRestoreBreakpointRequest restoreBreakpoint;
    KdContinueRequest continueRequest;
    KdIoRequest io;
    KdIoExtendedRequest ioExtended;
    KdVersion version;
    KdBreakpointExRequest breakpointEx;
    KdBusDataRequest busData;
  };
};
static_assert(sizeof(KdManipulateState) == 56);
static_assert(__builtin_offsetof(KdManipulateState, returnStatus) == 8);
static_assert(__builtin_offsetof(KdManipulateState, bytes) == 16);

// The manipulate numbers start with 0x31, those of state changes with 0x30 and those of debug I/O
// with 0x32, so the first word of a message also shows its family.
constexpr UINT32 kKdReadVirtualMemory = 0x3130;
constexpr UINT32 kKdWriteVirtualMemory = 0x3131;
constexpr UINT32 kKdGetContext = 0x3132;
constexpr UINT32 kKdSetContext = 0x3133;
constexpr UINT32 kKdWriteBreakpoint = 0x3134;
constexpr UINT32 kKdRestoreBreakpoint = 0x3135;
constexpr UINT32 kKdContinue = 0x3136;
constexpr UINT32 kKdReadControlSpace = 0x3137;
constexpr UINT32 kKdWriteControlSpace = 0x3138;
constexpr UINT32 kKdReadIoSpace = 0x3139;
constexpr UINT32 kKdWriteIoSpace = 0x313A;
constexpr UINT32 kKdReboot = 0x313B;
constexpr UINT32 kKdContinue2 = 0x313C;
constexpr UINT32 kKdReadPhysicalMemory = 0x313D;
constexpr UINT32 kKdWritePhysicalMemory = 0x313E;
// The numbering has gaps, here from 0x313E to 0x3144, so these values cannot index a dense table.
constexpr UINT32 kKdReadIoSpaceExtended = 0x3144;
constexpr UINT32 kKdWriteIoSpaceExtended = 0x3145;
constexpr UINT32 kKdGetVersion = 0x3146;
constexpr UINT32 kKdWriteBreakpointEx = 0x3147;
constexpr UINT32 kKdRestoreBreakpointEx = 0x3148;
constexpr UINT32 kKdGetBusData = 0x3157;
constexpr UINT32 kKdSetBusData = 0x3158;

// ---- debug I/O (type 3) ---------------------------------------------------------------
constexpr UINT32 kKdPrintString = 0x3230;
// Not among the packets that may be given up, because the target needs the reply.
constexpr UINT32 kKdGetString = 0x3231;

// The text is not part of the record; length says how much of it there is.
struct KdDebugIo {
  UINT32 apiNumber;
  UINT16 processorLevel;
  UINT16 processor;
  UINT32 length;       // the string, or the prompt
  UINT32 replyLength;  // a prompt's longest reply
};
static_assert(sizeof(KdDebugIo) == 16);
static_assert(__builtin_offsetof(KdDebugIo, length) == 8);
static_assert(__builtin_offsetof(KdDebugIo, replyLength) == 12);

// The API numbers of packet types 9 and 11 that give up like prints when no host answers.
constexpr UINT32 kKdTraceIoApi = 0x3330;
constexpr UINT32 kKdFileIoApi = 0x3430;

// ---- what the host walks in target memory ---------------------------------------------
struct KdCountedString32 {
  UINT16 length;
  UINT16 maximumLength;
  // A target address held as a plain 32-bit number, so the record stays 8 bytes even where
  // pointers are wider.
  UINT32 buffer;
};
static_assert(sizeof(KdCountedString32) == 8);

// The links come first, as in KdListHead32, so a link value is also the address of the record. The
// reserved arrays only hold the later fields at their offsets.
struct KdLoadedModule32 {
  UINT32 forwardLink;
  UINT32 backwardLink;
  UINT8 reserved[16];
  UINT32 imageBase;
  UINT32 entryPoint;
  UINT32 imageSize;
  KdCountedString32 fullName;
  KdCountedString32 baseName;
  UINT32 flags;
  UINT16 loadCount;
  UINT8 reserved2[6];
  UINT32 checksum;
  UINT8 reserved3[36];
};
static_assert(sizeof(KdLoadedModule32) == 104);
static_assert(__builtin_offsetof(KdLoadedModule32, imageBase) == 24);
static_assert(__builtin_offsetof(KdLoadedModule32, entryPoint) == 28);
static_assert(__builtin_offsetof(KdLoadedModule32, imageSize) == 32);
static_assert(__builtin_offsetof(KdLoadedModule32, fullName) == 36);
static_assert(__builtin_offsetof(KdLoadedModule32, baseName) == 44);
static_assert(__builtin_offsetof(KdLoadedModule32, flags) == 52);
static_assert(__builtin_offsetof(KdLoadedModule32, loadCount) == 56);
static_assert(__builtin_offsetof(KdLoadedModule32, checksum) == 64);

// The start of the module list, laid out like the first 8 bytes of KdLoadedModule32, so one walk
// can handle both.
struct KdListHead32 {
  UINT32 forwardLink;
  UINT32 backwardLink;
};
static_assert(sizeof(KdListHead32) == 8);

#pragma pack(pop)

// The sum of all message and data bytes, each as an unsigned byte.
UINT32 KdChecksum(const void *message, UINT32 messageLength, const void *data, UINT32 dataLength);
// The checksum is taken during the call, so message and data must not change before the packet is
// written.
KdPacketHeader KdDataHeader(UINT16 type, UINT32 id, const void *message, UINT32 messageLength, const void *data,
                            UINT32 dataLength);
// The link code passes the id being confirmed for an acknowledgement, and 0 for a resend or reset.
KdPacketHeader KdControlHeader(UINT16 type, UINT32 id);
