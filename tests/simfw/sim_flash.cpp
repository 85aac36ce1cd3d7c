// Physical memory outside the simulated RAM, for the loader's ArchReadPhysical: a sparse
// byte model of the firmware flash.
#include <map>

#include "arch/x86/cpu.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

std::map<uint64_t, uint8_t> gPhysicalBytes;

}  // namespace

namespace detail {
void ResetFlash() { gPhysicalBytes.clear(); }
}  // namespace detail

void SetPhysicalBytes(uint64_t address, const Bytes &bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) gPhysicalBytes[address + i] = bytes[i];
}

}  // namespace simfw

void ArchReadPhysical(UINT64 address, void *buffer, UINTN length) {
  auto *out = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) {
    auto it = simfw::gPhysicalBytes.find(address + i);
    out[i] = it == simfw::gPhysicalBytes.end() ? 0xFF : it->second;
  }
}
