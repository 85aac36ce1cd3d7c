// Trap vectors, the exception records built for each vector, and the conversion between
// the trap frame and the x86 context with the special registers.
#include <gtest/gtest.h>

#include "debugger/x86/processor_registers.h"
#include "debugger/x86/trap_entry.h"
#include "debugger/x86/trap_vectors.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/support/sim_test.h"

using namespace simfw;

namespace {

// What the last trap handed to the handler, kept as copies because Capture receives only pointers
// to the record and the frame.
struct Seen {
  ExceptionRecord32 record;
  TrapFrame frame;
  int calls = 0;
};
// A global, since the handler is a plain function that cannot reach the fixture; SetUp clears it
// so that no test sees another's trap.
Seen gSeen;

// Takes the debugger's place as trap handler. It copies the frame while the program is stopped, so
// tests can tell what the handler saw from what RaiseTrap returns after the resume.
bool Capture(ExceptionRecord32 *record, UINT32 reserved, TrapFrame *frame) {
  EXPECT_EQ(reserved, 0u);
  gSeen.record = *record;
  gSeen.frame = *frame;
  ++gSeen.calls;
  return true;
}

class TrapTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    gSeen = {};
    SetTrapHandler(Capture);
  }
  // The interrupted program's registers. Each general register has its own value, so a swapped
  // pair shows up in a comparison. SS, ESP and the debug registers stay zero for a test or the
  // trap entry to fill in.
  TrapFrame Program() {
    TrapFrame f = {};
    f.eax = 0x1111;
    f.ecx = 0x2222;
    f.edx = 0x3333;
    f.ebx = 0x4444;
    f.esi = 0x5555;
    f.edi = 0x6666;
    f.ebp = 0x7777;
    f.ds = f.es = f.fs = f.gs = 0x18;
    f.cs = 0x10;
    f.eflags = 0x202;
    f.eip = 0x00200010;
    return f;
  }
};

TEST_F(TrapTest, InstallWritesFiveInterruptGatesAndReloadsTheTable) {
  ASSERT_EQ(InstallTrapVectors(), EFI_SUCCESS);
  EXPECT_FALSE(TrapsDisabled());
  ASSERT_NE(GetProcessorState(), nullptr);
  for (UINT8 vector : {1, 3, 13, 14, 45}) {
    const GateView gate = Gate(vector);
    EXPECT_EQ(gate.entry, TrapEntryAddress(vector)) << int(vector);
    EXPECT_EQ(gate.selector, Processor().cs);
    // On x86 this is a present 32-bit interrupt gate with privilege level 0.
    EXPECT_EQ(gate.attributes, 0x8E00);
  }
  EXPECT_EQ(Gate(2).entry, 0u);  // the others stay the firmware's
  EXPECT_EQ(Processor().idtLoads, 1);

  ReleaseTrapVectors();
  EXPECT_TRUE(TrapsDisabled());
  EXPECT_EQ(GetProcessorState(), nullptr);
  EXPECT_EQ(LiveRecords(), 0u);
  // The gates stay: the kernel brings its own table.
  EXPECT_EQ(Gate(3).entry, TrapEntryAddress(3));
}

TEST_F(TrapTest, NoPageForTheStateLeavesEveryVectorAlone) {
  // Not even the first allocation succeeds. With no gate written and no table load counted, the
  // state must be allocated before the table is touched.
  FailAllocationsAfter(0);
  EXPECT_EQ(InstallTrapVectors(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Gate(3).entry, 0u);
  EXPECT_EQ(Processor().idtLoads, 0);
}

TEST_F(TrapTest, ShortTableTakesOnlyTheGatesThatFit) {
  // The limit is the offset of the table's last byte and a gate takes 8 bytes: 8 * 14 - 1 = 111
  // ends gate 13, while gate 14 would start at 112. The install still succeeds.
  Processor().idtr.limit = 8 * 14 - 1;  // vectors 0 to 13
  ASSERT_EQ(InstallTrapVectors(), EFI_SUCCESS);
  EXPECT_EQ(Gate(13).entry, TrapEntryAddress(13));
  EXPECT_EQ(Gate(14).entry, 0u);
  EXPECT_EQ(Gate(45).entry, 0u);
}

TEST_F(TrapTest, EachVectorBuildsItsExceptionRecord) {
  ASSERT_EQ(InstallTrapVectors(), EFI_SUCCESS);
  // The faulting address, expected back as the second parameter of every page fault case.
  Processor().cr2 = 0x00ABC000;
  struct Case {
    UINT8 vector;
    UINT32 errorCode;
    UINT32 code;
    UINT32 address;
    std::vector<UINT32> parameters;
    UINT32 resumeEip;
  };
  const UINT32 eip = Program().eip;
  // A breakpoint traps after its one-byte instruction, so EIP 0x00200010 is reported, and resumed,
  // as 0x0020000F. Vector 13 keeps the low 16 bits of its error code: 0x12345 becomes 0x2345.
  // Vector 45 passes the program's EAX, ECX and EDX.
  const Case cases[] = {
      {1, 0, 0x80000004, eip, {}, eip},
      {3, 0, 0x80000003, eip - 1, {}, eip - 1},
      {13, 0x12345, 0xC0000005, eip, {0x2345}, eip},
      // A page fault's first parameter is 2 for a write (error code bit 1), 0 for a read,
      // whatever the present and user bits say.
      {14, 0x2, 0xC0000005, eip, {2, 0x00ABC000, 0}, eip},
      {14, 0x7, 0xC0000005, eip, {2, 0x00ABC000, 0}, eip},
      {14, 0x0, 0xC0000005, eip, {0, 0x00ABC000, 0}, eip},
      {14, 0x5, 0xC0000005, eip, {0, 0x00ABC000, 0}, eip},
      {45, 0, 0x80000003, eip, {0x1111, 0x2222, 0x3333}, eip},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.vector));
    TrapFrame f = Program();
    f.errorCode = c.errorCode;
    // Sets the trap flag in every case; Program leaves it clear, and then the vector 1 check below
    // would prove nothing.
    f.eflags |= 0x100;
    const TrapFrame resumed = RaiseTrap(c.vector, f);
    EXPECT_EQ(gSeen.record.code, c.code);
    EXPECT_EQ(gSeen.record.flags, 0u);
    EXPECT_EQ(gSeen.record.address, c.address);
    // Stops the test on a mismatch, because the loop below takes its bound from the expected list.
    ASSERT_EQ(gSeen.record.parameterCount, c.parameters.size());
    for (size_t i = 0; i < c.parameters.size(); ++i) EXPECT_EQ(gSeen.record.parameters[i], c.parameters[i]);
    EXPECT_EQ(resumed.eip, c.resumeEip);
    // Single steps leave with the trap flag cleared; the others keep it.
    EXPECT_EQ(gSeen.frame.eflags & 0x100, c.vector == 1 ? 0u : 0x100u);
    // Program leaves these three at zero, so the frame must get them from the processor on the way
    // in.
    EXPECT_EQ(gSeen.frame.dr6, Processor().dr[6]);
    EXPECT_EQ(gSeen.frame.dr7, Processor().dr[7]);
    EXPECT_EQ(gSeen.frame.ss, Processor().ss);
  }
}

TEST_F(TrapTest, ContextRoundTripKeepsTheProgramsStackAndLoadsSpecialRegisters) {
  ASSERT_EQ(InstallTrapVectors(), EFI_SUCCESS);
  ProcessorState *state = GetProcessorState();
  Processor().dr[0] = 0x1000;
  Processor().dr[7] = 0x401;
  Processor().cr3 = 0x9000;
  Processor().tr = 0x28;
  Processor().ldtr = 0x30;
  TrapFrame frame = Program();
  frame.ss = 0xFFFF0018;  // only the low 16 bits are a selector
  frame.esp = 0x00300000;
  // The frame repeats the processor's debug register values, as it would after a real trap.
  frame.dr0 = 0x1000;
  frame.dr7 = 0x401;
  FrameToContext(&frame, state);
  const X86Context &c = state->context;
  EXPECT_EQ(c.eax, 0x1111u);
  EXPECT_EQ(c.ebp, 0x7777u);
  EXPECT_EQ(c.eip, frame.eip);
  EXPECT_EQ(c.esp, 0x00300000u);
  EXPECT_EQ(c.segSs, 0x18u);
  EXPECT_EQ(c.dr7, 0x401u);
  EXPECT_EQ(state->special.cr3, 0x9000u);
  EXPECT_EQ(state->special.cr4, 0u);
  EXPECT_EQ(state->special.dr7, 0x401u);
  EXPECT_EQ(state->special.idtr.base, Processor().idtr.base);
  EXPECT_EQ(state->special.tr, 0x28);
  EXPECT_EQ(state->special.ldtr, 0x30);
  EXPECT_EQ(Processor().dr[7], 0u);  // no hardware breakpoints while stopped

  // What the host writes: registers into the frame, but never ESP, SS or the context's DR7.
  state->context.eax = 0xAAAA;
  state->context.eip = 0x00200100;
  state->context.esp = 0xDEAD0000;
  state->context.segSs = 0x99;
  // Differs from the special registers' 0x403, so the DR7 check further down shows which of the
  // two was loaded.
  state->context.dr7 = 0x155;
  state->special.dr7 = 0x403;
  state->special.cr3 = 0xA000;
  ContextToFrame(&frame, state);
  EXPECT_EQ(frame.eax, 0xAAAAu);
  EXPECT_EQ(frame.eip, 0x00200100u);
  EXPECT_EQ(frame.esp, 0x00300000u);
  // The upper half is still there, so SS was left alone and not rebuilt from the 16-bit selector.
  EXPECT_EQ(frame.ss, 0xFFFF0018u);
  EXPECT_EQ(Processor().dr[7], 0x403u);
  EXPECT_EQ(Processor().cr3, 0xA000u);
  EXPECT_EQ(Processor().tr, 0x28);
  // One load over the whole round trip: reading the state into the context must not load the LDT.
  EXPECT_EQ(Processor().ldtLoads, 1);
}

}  // namespace
