// bootsim's output: the stable text form and the JSON form of one boot's outcome.
#pragma once
#include <string>

#include "tools/bootsim/boot_run.h"

namespace bootsim {

std::string ReportText(const Outcome &outcome);
std::string ReportJson(const Outcome &outcome);
// What the exit status says: 0 the kernel was entered, 3 the loader returned, 4 it reset
// or shut the machine down, 5 it halted, 6 the simulation could not go on.
int ExitStatus(const Outcome &outcome);

}  // namespace bootsim
