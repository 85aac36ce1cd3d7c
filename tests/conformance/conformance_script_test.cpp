// scripts/conformance's comparison: which differences between OVMF and simfw fail make check.
#include <gtest/gtest.h>

#include <string>

#include "tests/loader/macho_fixture.h"

namespace {

// Runs compare() on the report lines given for OVMF, simfw and (when not empty) U-Boot and
// prints "failed=N differ=D" and then the report. A case U-Boot announced and never answered
// is the one it hung in.
machotest::ToolRun Compare(const std::string &ovmf, const std::string &simfw, const std::string &uboot = "") {
  const std::string script = std::string(DIDA_SOURCE_DIR) + "/scripts/conformance";
  const std::string body =
      "import importlib.machinery, sys\n"
      "sys.dont_write_bytecode = True\n"
      "m = importlib.machinery.SourceFileLoader(\"conformance\", \"" +
      script +
      "\").load_module()\n"
      "answers = {\"OVMF\": m.rows(sys.argv[1])}\n"
      "hung = {}\n"
      "if sys.argv[3]: answers[\"U-Boot\"] = m.rows(sys.argv[3])\n"
      "if sys.argv[3] and m.hung_in(sys.argv[3]): hung[\"U-Boot\"] = m.hung_in(sys.argv[3])\n"
      "lines, names, differ, failed = m.compare(answers, m.rows(sys.argv[2]), hung)\n"
      "print(f\"failed={failed} differ={differ}\")\n"
      "print(\"\\n\".join(lines))\n";
  return machotest::RunTool("python3 -c '" + body + "' '" + ovmf + "' '" + simfw + "' '" + uboot + "'");
}

TEST(ConformanceScript, OnlyTheLoadersRowsFailTheRun) {
  const struct {
    const char *what, *ovmf, *simfw, *uboot, *verdict, *printed;
  } cases[] = {
      {"the same answers", "CONF a L ok x=1\nCONF b - ok y=2", "CONF a L ok x=1\nCONF b - ok y=2", "",
       "failed=0 differ=0", ""},
      {"a loader row differs", "CONF a L ok x=1", "CONF a L odd x=2", "", "failed=1 differ=1", "a [L] differs"},
      {"another row differs", "CONF b - ok y=1", "CONF b - ok y=2", "", "failed=0 differ=1", "b [-] differs"},
      {"a loader row simfw lacks", "CONF a L ok x=1\nCONF c L ok z=1", "CONF a L ok x=1", "", "failed=1 differ=0",
       "c [L] reported by OVMF only"},
      {"OVMF answers what the table refuses", "CONF a L odd x=3", "CONF a L odd x=3", "", "failed=1 differ=0",
       "OVMF's answer is not one the table accepts: x=3"},
      {"lines that are no report", "SHIM: started\nCONF a L ok x=1\r\nCONF-END 1", "CONF a L ok x=1", "",
       "failed=0 differ=0", ""},
      // A second firmware needs only answers the table accepts; simfw still follows OVMF.
      {"U-Boot answers otherwise, accepted", "CONF a L ok x=1", "CONF a L ok x=1", "CONF a L ok x=2",
       "failed=0 differ=0", "a [L] U-Boot answers otherwise\n  OVMF:   x=1\n  U-Boot: x=2"},
      {"U-Boot answers what the table refuses", "CONF a L ok x=1", "CONF a L ok x=1", "CONF a L odd x=3",
       "failed=1 differ=0", "U-Boot's answer is not one the table accepts: x=3"},
      {"U-Boot refuses on another row", "CONF b - ok y=1", "CONF b - ok y=1", "CONF b - odd y=3", "failed=0 differ=0",
       "b [-] U-Boot answers otherwise"},
      {"a loader row U-Boot never reached", "CONF a L ok x=1\nCONF c L ok z=1", "CONF a L ok x=1\nCONF c L ok z=1",
       "CONF a L ok x=1", "failed=1 differ=0", "c [L] reported by OVMF, not by U-Boot"},
      // The cases of the probe's own boot are announced first: one without its answer is the
      // one the firmware hung in, said as such and not folded into the unreported cases.
      {"U-Boot hangs in another row", "CONF a L ok x=1\nCONF t - ok t=1", "CONF a L ok x=1\nCONF t - ok t=1",
       "CONF a L ok x=1\nCONF-RUN t -\nefi_free_pages: illegal free", "failed=0 differ=0",
       "t [-] U-Boot gave no answer: it hung in this case"},
      {"U-Boot hangs in a loader row", "CONF a L ok x=1\nCONF t L ok t=1", "CONF a L ok x=1\nCONF t L ok t=1",
       "CONF a L ok x=1\nCONF-RUN t L", "failed=1 differ=0", "t [L] U-Boot gave no answer"},
      {"an announced case that answered", "CONF t - ok t=1", "CONF t - ok t=1", "CONF-RUN t -\nCONF t - ok t=1",
       "failed=0 differ=0", "U-Boot: 1 cases, 0 answered otherwise"},
  };
  for (const auto &c : cases) {
    const machotest::ToolRun run = Compare(c.ovmf, c.simfw, c.uboot);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.output;
    EXPECT_EQ(run.output.rfind(std::string(c.verdict) + "\n", 0), 0u) << c.what << ": " << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << c.what << ": " << run.output;
  }
  // The case a firmware hung in is not listed again among the cases it did not report.
  const machotest::ToolRun hung =
      Compare("CONF a - ok x=1\nCONF t - ok t=1", "CONF a - ok x=1\nCONF t - ok t=1", "CONF-RUN t -");
  EXPECT_NE(hung.output.find("t [-] U-Boot gave no answer"), std::string::npos) << hung.output;
  EXPECT_NE(hung.output.find("did not report these other cases either: a\n"), std::string::npos) << hung.output;
}

}  // namespace
