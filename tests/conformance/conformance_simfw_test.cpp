// The conformance table on the simulated firmware. On the rows of calls the loader makes,
// simfw's answer must be one the table accepts. scripts/conformance compares every line with
// what the probe reported on OVMF (where simfw must give OVMF's own answer on the loader's
// rows, and other differences are shown), so the test prints them all.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/conformance/conformance_cases.h"
#include "tests/simfw/simfw.h"

namespace {

std::vector<std::string> gLines;

void Collect(const CHAR8 *line) {
  gLines.emplace_back(line);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// The probe's volume as the e2e scenario lays it out.
ConformanceContext SimfwContext() {
  simfw::Reset();
  simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 1).End());
  volume.AddFile("\\CONFORM\\DATA.TXT", simfw::Bytes(kConformanceFileText, kConformanceFileText + 12));
  simfw::LoadedImage()->DeviceHandle = volume.handle;
  return {simfw::ImageHandle(), simfw::SystemTable(), volume.handle};
}

TEST(ConformanceTable, SimfwGivesAnAcceptedAnswerOnTheLoadersRows) {
  static_assert(sizeof kConformanceFileText == 13, "the scenario's DATA.TXT holds these 12 bytes");
  UINTN count = 0;
  const ConformanceCase *cases = ConformanceCases(&count);
  // The two boots the probe makes, each on a fresh firmware: the cases of their own first,
  // since the main boot ends by leaving boot services.
  for (const ConformanceBoot boot : {ConformanceBoot::kOwn, ConformanceBoot::kMain}) {
    const bool own = boot == ConformanceBoot::kOwn;
    gLines.clear();
    RunConformanceCases(SimfwContext(), boot, Collect);
    UINTN line = 0, ran = 0;
    for (UINTN i = 0; i < count; ++i) {
      if (cases[i].ownBoot != own) continue;
      ++ran;
      const std::string mark = cases[i].loaderUses ? " L" : " -";
      if (own) {
        ASSERT_LT(line, gLines.size());
        EXPECT_EQ(gLines[line++], "CONF-RUN " + std::string(cases[i].name) + mark + "\n");
      }
      ASSERT_LT(line, gLines.size());
      const std::string row = std::string("CONF ") + cases[i].name + mark + " ";
      ASSERT_EQ(gLines[line].rfind(row, 0), 0u) << gLines[line];
      if (cases[i].loaderUses)
        EXPECT_EQ(gLines[line].compare(row.size(), 3, "ok "), 0) << gLines[line] << "  accepted: " << cases[i].accepted;
      ++line;
    }
    EXPECT_GT(ran, 0u);
    ASSERT_EQ(gLines.size(), line + 1);
    EXPECT_EQ(gLines.back(), "CONF-END " + std::to_string(ran) + "\n");
  }
  simfw::Reset();
}

TEST(ConformanceTable, AcceptsOnlyTheListedAnswers) {
  const ConformanceCase row{"row", true, "a=1|a=2 b=3", nullptr};
  struct Case {
    const char *answer;
    bool accepted;
  };
  const Case cases[] = {{"a=1", true}, {"a=2 b=3", true}, {"a=2", false}, {"a=1|a=2 b=3", false},
                        {"", false},   {"a=1 ", false},   {"b=3", false}};
  for (const Case &c : cases) EXPECT_EQ(ConformanceAccepted(row, c.answer), c.accepted) << c.answer;
}

}  // namespace
