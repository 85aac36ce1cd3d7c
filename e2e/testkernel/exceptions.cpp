/*
 * Points 32 interrupt gates at equally spaced assembly stubs and turns an exception into one
 * failure line. ExceptionsInstall has to run before anything that may fault. ExceptionReport reads
 * the frame the stubs leave and ends the run, so the interrupted code is never resumed.
 */
#include "e2e/testkernel/exceptions.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/kernel_types.h"

namespace {

struct IdtGate {
  uint16_t offsetLow;
  uint16_t selector;
  uint8_t ist;
  uint8_t typeAttributes;
  uint16_t offsetMiddle;
  uint32_t offsetHigh;
  uint32_t reserved;
};
static_assert(sizeof(IdtGate) == 16);

// Packed because lidt expects the base directly after the 2-byte limit; natural alignment would
// move it to offset 8.
struct __attribute__((packed)) TablePointer {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(TablePointer) == 10);

// What the stubs leave on the stack, lowest address first.
struct ExceptionFrame {
  uint64_t vector;
  uint64_t errorCode;
  uint64_t rip;
  uint64_t cs;
  uint64_t rflags;
  uint64_t rsp;
  uint64_t ss;
};

constexpr int kVectors = 32;
constexpr uint64_t kStubSize = 16;
constexpr uint16_t kCodeSelector = 0x08;
constexpr uint8_t kInterruptGate = 0x8E;  // present, ring 0, 64-bit interrupt gate

alignas(16) IdtGate gIdt[kVectors];

}  // namespace

extern "C" [[noreturn]] void ExceptionReport(const ExceptionFrame *frame) {
  uint64_t cr2 = 0;
  // The processor sets cr2 on a page fault, so the value belongs to this exception only when the
  // vector is 14.
  __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
  FailBegin("exception");
  PutField("vector");
  PutDecimal(frame->vector);
  PutField("error");
  PutHex0x(frame->errorCode);
  PutField("rip");
  PutHex0x(frame->rip);
  PutField("rsp");
  PutHex0x(frame->rsp);
  PutField("cr2");
  PutHex0x(cr2);
  LineEnd();
  ExitFailed();
}

void ExceptionsInstall() {
  uint64_t stubs = 0;
  __asm__("lea ExceptionStubs(%%rip), %0" : "=r"(stubs));
  for (int v = 0; v < kVectors; ++v) {
    // Stub v must start exactly v * 16 bytes after the first one: vector 14 is at stubs + 0xE0.
    const uint64_t handler = stubs + v * kStubSize;
    gIdt[v] = {static_cast<uint16_t>(handler),
               kCodeSelector,
               0,
               kInterruptGate,
               static_cast<uint16_t>(handler >> 16),
               static_cast<uint32_t>(handler >> 32),
               0};
  }
  // The limit is the last valid offset, 32 * 16 - 1 = 511. This record may be a local, but the
  // processor keeps using gIdt itself.
  const TablePointer pointer = {sizeof(gIdt) - 1, reinterpret_cast<uint64_t>(gIdt)};
  __asm__ volatile("lidt %0" : : "m"(pointer));
}
