// A pointer device of the simulated firmware (sim_pointer.cpp): its inputs arrive at set
// times of the virtual clock, each signalling the device's input event.
#pragma once
#include "efi/protocols/simple_pointer.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct SimPointerInput {
  uint64_t atNanoseconds;  // on the virtual clock
  bool leftButton = false;
  bool rightButton = false;
  EFI_STATUS status = EFI_SUCCESS;  // what GetState answers for this input
};
struct SimPointer {
  EFI_SIMPLE_POINTER_PROTOCOL protocol;  // first: the loader's pointer is the model's
  EFI_SIMPLE_POINTER_MODE mode{};
  std::vector<SimPointerInput> inputs;  // in time order
  size_t next = 0;                      // the first input not read yet
  int getStateCalls = 0;
};
SimPointer &InstallPointer(const std::vector<SimPointerInput> &inputs);

}  // namespace simfw
