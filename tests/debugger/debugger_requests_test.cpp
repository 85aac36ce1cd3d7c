// The host's manipulate requests against a stopped target: memory, context, control
// space, I/O ports, breakpoints, bus data, version and the ways to resume.
#include "tests/debugger/debugger_fixture.h"

using namespace simfw;

namespace {

// Runs DebuggerTest::SetUp first because StartWithHost needs the host and image it installs. Every
// test body then begins with an active debugger and an empty list of written packets. The
// inherited TearDown stops the debugger if it is still active.
class RequestTest : public DebuggerTest {
 protected:
  void SetUp() override {
    DebuggerTest::SetUp();
    StartWithHost();
  }
};

constexpr uint32_t kUnreachable = 0x00001000;  // memory the test process does not map

// Word(12) of the reply is the count of bytes read. Asking for 5000 bytes succeeds with 3944, so
// the host learns of the cut from that count and not from the status.
TEST_F(RequestTest, ReadVirtualMemoryCutsToOnePacketAndStopsAtUnreachableBytes) {
  struct Case {
    const char *name;
    uint64_t address;
    uint32_t count;
    uint32_t read;
    uint32_t status;
  };
  const uint32_t base = Addr(memory);
  // A page with nothing handed out after it.
  EFI_PHYSICAL_ADDRESS lone = 0x00400000;
  // The fixed address makes the page's end predictable: the request starts 6 bytes before it and
  // asks for 10, so 6 bytes come back together with an unsuccessful status.
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &lone), EFI_SUCCESS);
  // In the last case 0xFFFFFFF0 + 0x40 passes 4 GiB. Nothing is returned, not even the 16 bytes
  // below the limit.
  const Case cases[] = {
      {"within", base + 3, 10, 10, kNtSuccess},
      {"5000 bytes", base, 5000, 3944, kNtSuccess},
      {"sign-extended address", 0xFFFFFFFF00000000ull | base, 4, 4, kNtSuccess},
      {"running off a page", lone + 4096 - 6, 10, 6, kNtUnsuccessful},
      {"unreachable", kUnreachable, 16, 0, kNtUnsuccessful},
      {"end of the address space", 0xFFFFFFF0, 0x40, 0, kNtUnsuccessful},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const KdReply r = ServeOne({kKdReadVirtualMemory, Memory(c.address, c.count), {}});
    EXPECT_EQ(r.api, kKdReadVirtualMemory);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Word(12), c.read);
    // Has to be fatal: the comparison below walks as many expected bytes as the reply holds, so a
    // reply that is too long would run past the mapped memory.
    ASSERT_EQ(r.data.size(), c.read);
    // Dropping the upper half lets the sign-extended case compare against the same buffer. Where
    // nothing was read the range is empty, so the unreachable pointer is not followed.
    const uint8_t *expected =
        reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(static_cast<uint32_t>(c.address)));
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), expected));
  }
}

// The 7 bytes at offset 4093 put 3 on the first page and 4 on the second. Reading 12 bytes from
// 4090 then covers 6 on either side of the boundary.
TEST_F(RequestTest, WriteMemoryVirtualAndPhysical) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7};
  KdReply r = ServeOne({kKdWriteVirtualMemory, Memory(Addr(memory + 1), 7), bytes});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_EQ(r.Word(12), 7u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory + 1));

  // Physical writes go page by page, across the page boundary.
  r = ServeOne({kKdWritePhysicalMemory, Memory(Addr(memory + 4093), 7), bytes});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory + 4093));
  r = ServeOne({kKdReadPhysicalMemory, Memory(Addr(memory + 4090), 12), {}});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), memory + 4090));

  r = ServeOne({kKdWriteVirtualMemory, Memory(kUnreachable, 7), bytes});
  EXPECT_EQ(r.status, kNtUnsuccessful);
  EXPECT_EQ(r.Word(12), 0u);
  // The low 32 bits name valid memory, so cutting the address to 32 bits would wrongly succeed.
  // Physical addresses above 4 GiB are refused, while a virtual address with a sign-extended upper
  // half is accepted.
  r = ServeOne({kKdReadPhysicalMemory, Memory(0x100000000ull + Addr(memory), 4), {}});
  EXPECT_EQ(r.status, kNtUnsuccessful);
  EXPECT_TRUE(r.data.empty());
}

// Each Serve or ServeOne call is a stop of its own. The context fetched in the first stop is
// edited here and sent back in the second, and lastResumed shows what the processor got when that
// stop ended.
TEST_F(RequestTest, GetAndSetContext) {
  const auto replies = Serve({{kKdGetContext, {}, {}}});
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].data.size(), sizeof(X86Context));
  X86Context context;
  std::memcpy(&context, replies[0].data.data(), sizeof context);
  EXPECT_EQ(context.contextFlags, kX86ContextFlagsReported);
  EXPECT_EQ(context.eip, CodeAddress(kBreakpointOffset));
  EXPECT_EQ(context.segCs, Processor().cs);

  // The host moves EIP past the breakpoint and changes a register; ESP stays the program's.
  context.eip += 1;
  context.eax = 0x12345678;
  // A value the stack could not have, so the check on lastResumed shows that the host's ESP was
  // ignored while EIP and EAX from the same record were taken.
  context.esp = 0xDEADBEEF;
  Bytes raw(sizeof context);
  std::memcpy(raw.data(), &context, sizeof context);
  const KdReply set = ServeOne({kKdSetContext, {}, raw});
  EXPECT_EQ(set.status, kNtSuccess);
  EXPECT_EQ(Processor().lastResumed.eip, CodeAddress(kBreakpointOffset) + 1);
  EXPECT_EQ(Processor().lastResumed.eax, 0x12345678u);
  EXPECT_NE(Processor().lastResumed.esp, 0xDEADBEEFu);

  // A context shorter than the record is refused and changes nothing.
  raw.resize(200);
  EXPECT_EQ(ServeOne({kKdSetContext, {}, raw}).status, kNtUnsuccessful);
  // With no accepted context the target resumes at the breakpoint instruction itself, since
  // nothing moved EIP.
  EXPECT_EQ(Processor().lastResumed.eip, CodeAddress(kBreakpointOffset));
}

// The readable state is 800 bytes long, and offset plus count may reach 800 but not pass it: 700 +
// 100 fits, 700 + 101 does not. An offset of 801 is refused even for zero bytes.
TEST_F(RequestTest, ControlSpaceIsBoundedByTheProcessorState) {
  struct Case {
    uint64_t offset;
    uint32_t count;
    uint32_t status;
  };
  // The last case wraps: 0xFFFFFFFFFFFFFFF0 + 32 is 0x10 in 64 bits, which would pass a check made
  // on the sum alone.
  const Case cases[] = {{700, 101, kNtUnsuccessful},
                        {700, 100, kNtSuccess},
                        {0, 800, kNtSuccess},
                        {801, 0, kNtUnsuccessful},
                        {0xFFFFFFFFFFFFFFF0ull, 32, kNtUnsuccessful}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    const KdReply r = ServeOne({kKdReadControlSpace, Memory(c.offset, c.count), {}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data.size(), c.status == kNtSuccess ? c.count : 0u);
  }
  // CR3 is read from the special registers after the context.
  Processor().cr3 = 0x00ABC000;
  // The context takes the first 716 bytes, and CR3 lies 8 bytes into the special registers that
  // follow.
  const KdReply cr3 = ServeOne({kKdReadControlSpace, Memory(716 + 8, 4), {}});
  EXPECT_EQ(cr3.data, Le32(0x00ABC000));
}

TEST_F(RequestTest, HardwareBreakpointsComeFromControlSpaceNotTheContext) {
  X86Context context = {};
  // All three requests are served in one stop. The write at 716 + 36 reaches DR7; the one at 790
  // would end at 810, past the 800 bytes, and is refused without undoing the first.
  const auto replies = Serve({{kKdGetContext, {}, {}},
                              {kKdWriteControlSpace, Memory(716 + 36, 4), Le32(0x00000401)},
                              {kKdWriteControlSpace, Memory(790, 20), Bytes(20, 0)}});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1].status, kNtSuccess);
  EXPECT_EQ(replies[1].Word(12), 4u);
  EXPECT_EQ(replies[2].status, kNtUnsuccessful);
  EXPECT_EQ(Processor().dr[7], 0x401u);

  std::memcpy(&context, replies[0].data.data(), sizeof context);
  context.dr7 = 0x155;
  Bytes raw(sizeof context);
  std::memcpy(raw.data(), &context, sizeof context);
  // Gives DR7 a value different from the 0x155 in the context, so a context write that touched the
  // register would show.
  Processor().dr[7] = 0x400;
  Serve({{kKdSetContext, {}, raw}});
  EXPECT_EQ(Processor().dr[7], 0x400u);
}

// A port must be a multiple of the access size, the size must be valid and the port must fit in 16
// bits. Port 0x72 fails for 4 bytes because 0x72 leaves a remainder of 2, and 0x10070 must not be
// cut down to 0x70.
TEST_F(RequestTest, IoSpaceChecksSizeAlignmentAndRange) {
  SetDebugPort(
      0x70, [](uint32_t) { return 0xA5u; }, nullptr);
  uint32_t written = 0;
  SetDebugPort(0x80, nullptr, [&](uint32_t, uint32_t v) { written = v; });
  struct Case {
    uint64_t port;
    uint32_t size;
    uint32_t status;
  };
  const Case cases[] = {{0x71, 2, kNtDatatypeMisalignment},
                        {0x72, 4, kNtDatatypeMisalignment},
                        {0x70, 3, kNtInvalidParameter},
                        {0x10070, 1, kNtInvalidParameter},
                        {0xFFFF, 1, kNtSuccess},
                        {0x70, 1, kNtSuccess}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.port);
    // The value field goes out filled with 0xEEEEEEEE, so a zero in a refused reply proves the
    // target cleared it and did not echo the host's bytes.
    const KdReply r = ServeOne({kKdReadIoSpace, Concat({Le64(c.port), Le32(c.size), Le32(0xEEEEEEEE)}), {}});
    EXPECT_EQ(r.status, c.status);
    if (c.status != kNtSuccess) EXPECT_EQ(r.Word(12), 0u);
  }
  EXPECT_EQ(ServeOne({kKdReadIoSpace, Concat({Le64(0x70), Le32(1)}), {}}).Word(12), 0xA5u);

  const KdReply w = ServeOne({kKdWriteIoSpace, Concat({Le64(0x80), Le32(1), Le32(0x5A)}), {}});
  EXPECT_EQ(w.status, kNtSuccess);
  EXPECT_EQ(written, 0x5Au);

  // The extended forms: size first, the port at 16, the value at 24.
  const Bytes extended = Concat({Le32(1), Le32(1), Le32(0), Le32(1), Le64(0x70), Le32(0)});
  const KdReply x = ServeOne({kKdReadIoSpaceExtended, extended, {}});
  EXPECT_EQ(x.status, kNtSuccess);
  EXPECT_EQ(x.Word(24), 0xA5u);
  const Bytes odd = Concat({Le32(2), Le32(1), Le32(0), Le32(1), Le64(0x71), Le32(0)});
  EXPECT_EQ(ServeOne({kKdWriteIoSpaceExtended, odd, {}}).status, kNtDatatypeMisalignment);
}

// A handle is the table index plus one, which leaves 0 free to mean no breakpoint. The written
// 0xCC stays in memory across stops until the handle is restored.
TEST_F(RequestTest, BreakpointsWriteAndRestoreTheirByte) {
  uint8_t *at = memory + 40;
  const uint8_t original = *at;
  KdReply r = ServeOne({kKdWriteBreakpoint, Le64(Addr(at)), {}});
  EXPECT_EQ(r.status, kNtSuccess);
  const uint32_t handle = r.Word(8);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(*at, 0xCC);
  EXPECT_EQ(BreakpointTable()[0].flags, kBreakpointWritten);
  EXPECT_EQ(BreakpointTable()[0].savedByte, original);

  r = ServeOne({kKdRestoreBreakpoint, Le32(handle), {}});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_EQ(*at, original);
  EXPECT_EQ(BreakpointTable()[0].flags, 0u);
  // Three kinds of bad handle: 0 is never given out, 1 was freed just above, and 33 lies beyond
  // the 32 entries.
  for (uint32_t bad : {0u, 1u, 33u}) EXPECT_EQ(ServeOne({kKdRestoreBreakpoint, Le32(bad), {}}).status, kNtUnsuccessful);

  // An unreachable address takes an entry but nothing is written.
  r = ServeOne({kKdWriteBreakpoint, Le64(kUnreachable), {}});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_EQ(BreakpointTable()[r.Word(8) - 1].flags, kBreakpointWritten | kBreakpointUnreadable);
  EXPECT_EQ(ServeOne({kKdRestoreBreakpoint, Le32(r.Word(8)), {}}).status, kNtSuccess);
}

// The table holds 32 entries. The last request, for offset 232, gets handle 0, and the byte there
// keeps its fill value, 232 * 7 cut to 8 bits, or 88.
TEST_F(RequestTest, TheThirtyThirdBreakpointGetsNoHandle) {
  std::vector<Request> requests;
  for (uint32_t i = 0; i < 33; ++i) requests.push_back({kKdWriteBreakpoint, Le64(Addr(memory + 200 + i)), {}});
  const auto replies = Serve(requests);
  ASSERT_EQ(replies.size(), 33u);
  EXPECT_EQ(replies[31].Word(8), 32u);
  EXPECT_EQ(replies[32].Word(8), 0u);
  EXPECT_EQ(replies[32].status, kNtUnsuccessful);
  EXPECT_EQ(memory[232], static_cast<uint8_t>(232 * 7));
}

TEST_F(RequestTest, BreakpointAtTheReportedInstructionIsRemovedFromTheStream) {
  const uint32_t eip = CodeAddress(kBreakpointOffset);
  // A breakpoint two bytes after the stopping point: the next report shows the old byte.
  Serve({{kKdWriteBreakpoint, Le64(eip + 2), {}}});
  ASSERT_EQ(Processor().code[kBreakpointOffset + 2], 0xCC);
  // The second stop reports 16 instruction bytes from EIP, which take in the breakpoint at offset
  // 2. Its byte is put back and its entry freed, so a host that still wants the breakpoint has to
  // set it again.
  DebugBreakInstruction();
  const KdStateChange change = LastStateChange();
  EXPECT_EQ(change.instructionStream[2], 0x90);
  EXPECT_EQ(Processor().code[kBreakpointOffset + 2], 0x90);
  EXPECT_EQ(BreakpointTable()[0].flags, 0u);
}

TEST_F(RequestTest, WriteBreakpointExReplacesHandlesAndMayResume) {
  // An entry is 16 bytes: address, handle and a zero word. In a reply of two entries the handles
  // therefore sit at bytes 8 and 24, and one byte is enough to read values up to 32.
  auto entry = [](uint64_t address, uint32_t handle) { return Concat({Le64(address), Le32(handle), Le32(0)}); };
  KdReply r = ServeOne({kKdWriteBreakpointEx, Concat({Le32(2), Le32(0)}),
                        Concat({entry(Addr(memory + 10), 0), entry(Addr(memory + 11), 0)})});
  EXPECT_EQ(r.status, kNtSuccess);
  ASSERT_EQ(r.data.size(), 32u);
  const uint32_t first = r.data[8], second = r.data[24];
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(memory[10], 0xCC);

  // Old handles go first; a non-zero continue status resumes after the reply.
  host->continueWhenIdle = false;
  host->written.clear();
  // The entry carries the old handle 1 with a new address. The breakpoint at offset 10 is removed,
  // which brings back its byte 70, and the freed handle 1 is given to offset 12. As the host does
  // not continue when idle here, the request itself must let the target go.
  host->QueueRequest(kKdWriteBreakpointEx, Concat({Le32(1), Le32(0x00010001)}), entry(Addr(memory + 12), first));
  DebugBreakInstruction();
  const auto replies = host->DataPackets(kKdPacketStateManipulate);
  ASSERT_EQ(replies.size(), 1u);
  r = ParseReply(replies[0]);
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_EQ(r.data[8], 1u);
  EXPECT_EQ(memory[10], static_cast<uint8_t>(70));
  EXPECT_EQ(memory[12], 0xCC);
  host->continueWhenIdle = true;

  // Lengths that do not match the count are refused without touching the table.
  for (const auto &[count, data] : std::vector<std::pair<uint32_t, Bytes>>{{2, entry(0, 0)}, {33, Bytes(33 * 16, 0)}}) {
    SCOPED_TRACE(count);
    const auto refused = Serve({{kKdWriteBreakpointEx, Concat({Le32(count), Le32(0)}), data}});
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].status, kNtUnsuccessful);
  }
  EXPECT_EQ(memory[12], 0xCC);
}

TEST_F(RequestTest, RestoreBreakpointExChecksItsLength) {
  Serve({{kKdWriteBreakpoint, Le64(Addr(memory + 5)), {}}, {kKdWriteBreakpoint, Le64(Addr(memory + 6)), {}}});
  // A count of 2 needs 8 bytes of handles and 4 are sent. The whole request is refused, so even
  // the valid handle 1 keeps its breakpoint.
  EXPECT_EQ(ServeOne({kKdRestoreBreakpointEx, Le32(2), Le32(1)}).status, kNtUnsuccessful);
  EXPECT_EQ(memory[5], 0xCC);
  // A bad handle in the list makes the status unsuccessful but does not stop the rest: handles 1
  // and 2 are restored all the same, so failure here does not mean that nothing changed.
  const KdReply r = ServeOne({kKdRestoreBreakpointEx, Le32(3), Concat({Le32(1), Le32(2), Le32(9)})});
  EXPECT_EQ(r.status, kNtUnsuccessful);  // handle 9 is free
  EXPECT_EQ(r.data, Concat({Le32(1), Le32(2), Le32(9)}));
  EXPECT_EQ(memory[5], 35);
  EXPECT_EQ(memory[6], 42);
}

TEST_F(RequestTest, Continue2SetsTheTraceFlagAndDebugRegisters) {
  // Starts DR6 with bits set so that the zero checked after resuming shows that the target cleared
  // it.
  Processor().dr[6] = 0xFFFF4FF1;
  host->continueWhenIdle = false;
  Serve({{kKdContinue2, Concat({Le32(0), Le32(1), Le32(0x00000403)}), {}}});
  EXPECT_EQ(Processor().lastResumed.eflags & kEflagsTrap, kEflagsTrap);
  EXPECT_EQ(Processor().dr[7], 0x403u);
  EXPECT_EQ(Processor().dr[6], 0u);

  // A single step then arrives with the trap flag cleared in the report.
  TrapFrame registers = Processor().lastResumed;
  registers.eip += 1;
  // Queued before the trap is raised, because RaiseTrap returns only once the host lets the target
  // go. Its trace word is 0, so the target must resume without the trap flag, although the frame
  // passed in still has it set.
  host->QueueRequest(kKdContinue2, Concat({Le32(0), Le32(0), Le32(0)}));
  RaiseTrap(1, registers);
  const KdStateChange change = LastStateChange();
  EXPECT_EQ(change.exception.code, kExceptionSingleStep);
  EXPECT_EQ(change.eflags & kEflagsTrap, 0u);
  EXPECT_EQ(Processor().lastResumed.eflags & kEflagsTrap, 0u);
  host->continueWhenIdle = true;
}

TEST_F(RequestTest, GetVersionNamesTheModuleList) {
  const KdReply r = ServeOne({kKdGetVersion, {}, {}});
  EXPECT_EQ(r.status, kNtSuccess);
  EXPECT_EQ(r.Word(0), 0x1770040Cu);
  EXPECT_EQ(r.request[4], 6);
  // Word reads 4 bytes at any offset, so the mask drops the upper half, which belongs to the next
  // 16-bit field at offset 8.
  EXPECT_EQ(r.Word(6) & 0xFFFF, 2u);
  EXPECT_EQ(r.Word(8) & 0xFFFF, 0x014Cu);
  EXPECT_EQ(r.request[10], 12);
  EXPECT_EQ(r.request[11], 2);
  EXPECT_EQ(r.request[12], 0x29);
  // The addresses in this reply are zero-extended, unlike those in state changes, which are
  // sign-extended.
  EXPECT_EQ(r.Quad(16), static_cast<uint64_t>(Addr(image)));
  EXPECT_EQ(r.Quad(24), static_cast<uint64_t>(Addr(ModuleListHead())));
  EXPECT_EQ(r.Quad(32), 0u);
}

// The slot holds the device in its low five bits and the function above them, so 3 | 1 << 5 is
// function 1 of device 3. A missing function answers with two 0xFF bytes and an unsuccessful
// status, whatever length was asked for.
TEST_F(RequestTest, BusDataReadsAndWritesPciConfigurationSpace) {
  Bytes &space = AddPciFunction(0, 3, 0, 0x8086, 0x1234);
  space[0x40] = 0x77;
  auto bus = [](uint32_t type, uint32_t slot, uint32_t offset, uint32_t length) {
    return Concat({Le32(type), Le32(0), Le32(slot), Le32(offset), Le32(length)});
  };
  struct Case {
    const char *name;
    Bytes part;
    Bytes data;
    uint32_t status;
  };
  // Reads are clipped at 256 bytes: offset 254 with length 4 returns 2 bytes and still counts as
  // unsuccessful. The read at 62 ends on offset 64, which is the 0x77 stored at 0x40.
  const Case cases[] = {
      {"vendor and device", bus(4, 3, 0, 4), {0x86, 0x80, 0x34, 0x12}, kNtSuccess},
      {"past the header", bus(4, 3, 0x40, 1), {0x77}, kNtSuccess},
      {"across the header's end", bus(4, 3, 62, 3), {0, 0, 0x77}, kNtSuccess},
      {"no such function", bus(4, 4, 0, 4), {0xFF, 0xFF}, kNtUnsuccessful},
      {"function 1 of a single-function device", bus(4, 3 | 1 << 5, 0, 4), {0xFF, 0xFF}, kNtUnsuccessful},
      {"beyond configuration space", bus(4, 3, 256, 4), {}, kNtUnsuccessful},
      {"cut at its end", bus(4, 3, 254, 4), {0, 0}, kNtUnsuccessful},
      {"another bus type", bus(1, 3, 0, 4), {}, kNtUnsuccessful},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const KdReply r = ServeOne({kKdGetBusData, c.part, {}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  // The last port access puts zero in the PCI address port, so no configuration register stays
  // selected after a request.
  EXPECT_EQ(DebugPortAccesses().back().port, 0xCF8);
  EXPECT_EQ(DebugPortAccesses().back().value, 0u);

  KdReply w = ServeOne({kKdSetBusData, bus(4, 3, 0x41, 3), {1, 2, 3}});
  EXPECT_EQ(w.status, kNtSuccess);
  EXPECT_EQ(w.Word(16), 3u);
  EXPECT_EQ(Bytes(space.begin() + 0x41, space.begin() + 0x44), (Bytes{1, 2, 3}));
  // The length is cut to the data the host sent.
  w = ServeOne({kKdSetBusData, bus(4, 3, 0x50, 8), {9}});
  EXPECT_EQ(w.Word(16), 1u);
  EXPECT_EQ(space[0x51], 0);
  EXPECT_EQ(ServeOne({kKdSetBusData, bus(4, 5, 0x40, 1), {9}}).status, kNtUnsuccessful);
}

// The simulated reset is thrown as an exception, so control leaves the stop without a return. FAIL
// is reached only if the target resumed.
TEST_F(RequestTest, RebootResetsTheMachineCold) {
  host->QueueRequest(kKdReboot);
  try {
    DebugBreakInstruction();
    FAIL() << "the machine went on";
  } catch (const SystemReset &reset) {
    EXPECT_EQ(reset.type, EfiResetCold);
  }
}

// Even an unknown request gets exactly one reply, with its own number echoed and the 8 data bytes
// dropped.
TEST_F(RequestTest, UnknownRequestIsAnsweredUnsuccessful) {
  const KdReply r = ServeOne({0x3199, Le32(5), Bytes(8, 1)});
  EXPECT_EQ(r.api, 0x3199u);
  EXPECT_EQ(r.status, kNtUnsuccessful);
  EXPECT_TRUE(r.data.empty());
}

// Serve clears what the target wrote but not what the host has queued, so the resend is still
// waiting when the target stops and the report goes out twice.
TEST_F(RequestTest, ResendFromTheHostRepeatsTheStateChange) {
  host->QueueControl(kKdPacketResend, 0);
  Serve({});
  EXPECT_EQ(host->DataPackets(kKdPacketStateChange).size(), 2u);
}

}  // namespace
