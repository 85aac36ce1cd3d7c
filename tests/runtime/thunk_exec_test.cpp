// The thunk executed: thunk_exec, a native 64-bit program, plays a 64-bit kernel calling
// through the thunk into fake 32-bit firmware services (see tests/runtime/thunk_exec).
// Each scenario runs in its own process, so a fault in the mode switch fails only it.
#include "tests/runtime/runtime_support.h"

namespace {

using namespace runtime_test;

const std::string kProgram = BuildPath("thunk64/thunk_exec");

class ThunkExecution : public ::testing::TestWithParam<const char *> {};

TEST_P(ThunkExecution, Passes) {
  const ToolRun run = RunProgram(kProgram + " " + GetParam());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("PASS ") + GetParam() + "\n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Thunk, ThunkExecution,
                         ::testing::Values("get-time", "status-widening", "get-variable-sizing", "get-variable-data",
                                           "set-variable", "reset-system", "get-next-variable-name", "wakeup-time",
                                           "monotonic-count", "without-firmware-call", "buffer-room"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string name;
                           for (const char *c = info.param; *c; ++c)
                             if (*c != '-') name += *c;
                           return name;
                         });

TEST(ThunkExecutionProgram, RefusesAnUnknownScenario) {
  const ToolRun run = RunProgram(kProgram + " no-such-scenario");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
}

}  // namespace
