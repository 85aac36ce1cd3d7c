// What the tests of the QEMU harness's own pieces share: the harness's Python modules
// (e2e/lib) run on a snippet, beside a work folder.
#pragma once
#include <string>
#include <vector>

#include "tests/loader/macho_fixture.h"

namespace e2e_test {

using Bytes = std::vector<uint8_t>;
using machotest::ReadFile;
using machotest::RunTool;
using machotest::ScratchDir;
using machotest::ToolRun;
using machotest::WriteFile;

inline std::string Source(const std::string &path) { return std::string(DIDA_SOURCE_DIR) + "/" + path; }

// Runs body as a Python program with e2e/lib on the path and work as sys.argv[1]. The
// program goes to work/test.py first, so its text needs no quoting for the shell.
inline ToolRun Python(const std::string &body, const std::string &work) {
  WriteFile(work + "/test.py", Bytes(body.begin(), body.end()));
  return RunTool("python3 -B -c 'import sys; sys.path.insert(0, \"" + Source("e2e/lib") +
                 "\"); exec(open(sys.argv[1] + \"/test.py\").read())' " + work);
}

}  // namespace e2e_test
