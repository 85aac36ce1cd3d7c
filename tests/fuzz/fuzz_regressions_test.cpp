// Inputs that once made a fuzz target fail, kept under fuzz/regressions/NAME/: each folder
// is replayed through target NAME's own entry (fuzz_replay_NAME), so a fault found once
// stays tested. A folder without a target of its name is an error, not a silent pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

struct Replay {
  int status;
  std::string output;
};

Replay RunReplay(const fs::path &program, const fs::path &folder) {
  const std::string command = "'" + program.string() + "' '" + folder.string() + "' 2>&1";
  Replay result{-1, {}};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
  result.status = pclose(pipe);
  return result;
}

TEST(FuzzRegressions, EveryKeptInputRunsCleanThroughItsTarget) {
  const fs::path regressions = fs::path(DIDA_SOURCE_DIR) / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(regressions)) << regressions;
  size_t folders = 0;
  for (const auto &entry : fs::directory_iterator(regressions)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++folders;
    const fs::path program = fs::path(DIDA_FUZZ_REPLAY_DIR) / ("fuzz_replay_" + name);
    ASSERT_TRUE(fs::exists(program)) << "no fuzz target named " << name << " (fuzz/" << name << "_fuzz.cpp)";
    const Replay replay = RunReplay(program, entry.path());
    EXPECT_TRUE(WIFEXITED(replay.status) && WEXITSTATUS(replay.status) == 0) << replay.output;
    EXPECT_NE(replay.output.rfind("0 replayed", 0), 0u) << "an empty folder";
  }
  EXPECT_GT(folders, 0u) << "nothing kept under " << regressions;
}

}  // namespace
