// The processor as the host tests see it: CPUID answers, TSC and CR4 come from a model
// the tests set up (the defaults describe a long-mode-capable processor).
#include "arch/x86/cpu.h"
#include "tests/simfw/sim_state.h"
#include "tests/simfw/simfw.h"

namespace simfw {
namespace {

CpuModel gCpu;

}  // namespace

CpuModel &Cpu() { return gCpu; }
namespace detail {
void ResetCpu() { gCpu = {}; }
}  // namespace detail

}  // namespace simfw

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf) {
  auto &cpu = simfw::Cpu();
  auto it = cpu.cpuid.find({leaf, subleaf});
  if (it == cpu.cpuid.end()) it = cpu.cpuid.find({leaf, 0});
  CpuidResult r = it == cpu.cpuid.end() ? CpuidResult{0, 0, 0, 0} : it->second;
  // Leaf 1's OSXSAVE bit is not the processor's to report: it mirrors CR4.OSXSAVE.
  constexpr UINT32 kOsxsaveCpuid = 1u << 27, kOsxsaveCr4 = 1u << 18;
  if (leaf == 1) r.ecx = (r.ecx & ~kOsxsaveCpuid) | ((cpu.cr4 & kOsxsaveCr4) ? kOsxsaveCpuid : 0);
  return r;
}

UINT64 ArchReadTsc() {
  auto &cpu = simfw::Cpu();
  cpu.tsc += cpu.tscStep;
  return cpu.tsc;
}

UINT32 ArchReadCr4() { return simfw::Cpu().cr4; }

UINT64 ArchReadXcr0() {
  auto &cpu = simfw::Cpu();
  if (!(cpu.cr4 & (1u << 18))) throw simfw::InvalidOpcode{};
  return cpu.xcr0;
}

void ArchEnterKernel(UINT32 entryPhysical, UINT32 eaxArgument) {
  simfw::Cpu().kernelEntered(entryPhysical, eaxArgument);
  throw simfw::KernelEntered{entryPhysical, eaxArgument};
}

void ArchHalt() { throw simfw::Halted{}; }

bool ArchRdrand32(UINT32 *value) {
  auto &cpu = simfw::Cpu();
  ++cpu.rdrandCalls;
  if (cpu.rdrand.empty()) return false;
  const auto next = cpu.rdrand.front();
  cpu.rdrand.erase(cpu.rdrand.begin());
  if (!next) return false;
  *value = *next;
  return true;
}

UINT64 ArchReadTscFenced() { return ArchReadTsc(); }

void ArchPause() { ++simfw::Cpu().pauses; }
