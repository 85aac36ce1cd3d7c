// The random seed: a byte from the time-stamp counter each time the power-management
// timer has reached the threshold the previous readings set.
#include <deque>

#include "arch/x86/cpu.h"
#include "handoff/chosen.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Past the listed values the port reads all ones, which always lets a byte through.
uint16_t Next(std::deque<uint16_t> &values) {
  if (values.empty()) return 0xFFFF;
  const uint16_t v = values.front();
  values.pop_front();
  return v;
}

void ScriptTimer(const std::deque<uint16_t> &timer) {
  auto values = std::make_shared<std::deque<uint16_t>>(timer);
  simfw::SetPortReader(simfw::kPmTimerPort, [values] { return Next(*values); });
}

struct Reference {
  Bytes seed;
  size_t timerReads = 0;
};

// The rule written out once more, over a list of timer values and the simulated counter.
Reference Expected(std::deque<uint16_t> timer, uint64_t tsc, uint64_t tscStep) {
  Reference r;
  uint32_t sum = 0, threshold = 0;
  while (r.seed.size() < 64) {
    const uint32_t t = Next(timer);
    ++r.timerReads;
    if (t < threshold) continue;
    tsc += tscStep;
    r.seed.push_back(static_cast<uint8_t>(tsc ^ (tsc >> 8) ^ (tsc >> 10)));
    sum = (sum & 0x2F) + t;
    threshold = sum & 0xFFFF;
  }
  return r;
}

class ChosenRandomSeedTest : public BootArgsFixture {};

TEST_F(ChosenRandomSeedTest, BytesFollowTheTimerAndTheCounter) {
  const auto counting = [](uint16_t start, uint16_t step, size_t n) {
    std::deque<uint16_t> values;
    for (size_t i = 0; i < n; ++i) values.push_back(static_cast<uint16_t>(start + i * step));
    return values;
  };
  struct Case {
    const char *what;
    std::deque<uint16_t> timer;
    uint64_t tscStep;
  } cases[] = {
      {"a timer moving by 50 a read", counting(100, 50, 5000), 1000},
      {"a slow timer: most reads wait", counting(0, 1, 20000), 977},
      {"a timer about to wrap", counting(0xFF00, 29, 20000), 0x10101},
      {"an unclaimed port reads all ones", std::deque<uint16_t>(5000, 0xFFFF), 1000},
      {"a timer stuck at zero", std::deque<uint16_t>(5000, 0), 3},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    ScriptTimer(c.timer);
    simfw::Cpu().tscStep = c.tscStep;
    const uint64_t tscStart = simfw::Cpu().tsc;
    const Reference expected = Expected(c.timer, tscStart, c.tscStep);
    UINT8 seed[kRandomSeedSize];
    GatherRandomSeed(seed);
    EXPECT_EQ(Bytes(seed, seed + sizeof seed), expected.seed) << c.what;
    EXPECT_EQ(simfw::PortReads(simfw::kPmTimerPort), expected.timerReads) << c.what;
    EXPECT_EQ(simfw::Cpu().tsc, tscStart + 64 * c.tscStep) << "one counter read per byte: " << c.what;
  }
}

TEST_F(ChosenRandomSeedTest, ALowerTimerValueIsReadAgainWithoutAByte) {
  // 10 sets the threshold to 10; 9 is too early; 10 gives the second byte and the
  // threshold (10 AND 0x2F) + 10 = 20; 19 waits, 25 gives the third byte.
  const std::deque<uint16_t> timer = {10, 9, 10, 19, 25};
  ScriptTimer(timer);
  const Reference expected = Expected(timer, simfw::Cpu().tsc, simfw::Cpu().tscStep);
  UINT8 seed[kRandomSeedSize];
  GatherRandomSeed(seed);
  EXPECT_EQ(Bytes(seed, seed + sizeof seed), expected.seed);
  EXPECT_EQ(expected.timerReads, 66u) << "two early readings among the first five";
  EXPECT_EQ(simfw::PortReads(simfw::kPmTimerPort), 66u);
}

}  // namespace
