// Processor I/O ports for the loader's ArchReadPort16: each port the tests model has a
// reader; any other port reads as all ones, like an unclaimed port on real hardware.
#include <map>

#include "arch/x86/cpu.h"
#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

struct PortModel {
  std::map<uint16_t, std::function<uint16_t()>> readers;
  std::map<uint16_t, size_t> reads;
};
// Cleared by Reset, so a fresh firmware starts without readers.
PortModel gModel;

PortModel &Model() { return gModel; }

}  // namespace

namespace detail {
void ResetPorts() { gModel = {}; }
}  // namespace detail

void SetPortReader(uint16_t port, std::function<uint16_t()> reader) { Model().readers[port] = std::move(reader); }

void SetPmTimer(uint16_t start, uint16_t step) {
  auto value = std::make_shared<uint16_t>(start);
  SetPortReader(kPmTimerPort, [value, step] {
    const uint16_t now = *value;
    *value = static_cast<uint16_t>(*value + step);
    return now;
  });
}

size_t PortReads(uint16_t port) {
  auto it = Model().reads.find(port);
  return it == Model().reads.end() ? 0 : it->second;
}

}  // namespace simfw

UINT16 ArchReadPort16(UINT16 port) {
  auto &model = simfw::Model();
  ++model.reads[port];
  auto it = model.readers.find(port);
  return it == model.readers.end() ? 0xFFFF : it->second();
}
