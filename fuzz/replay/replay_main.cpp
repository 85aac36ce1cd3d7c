// A fuzz target's entry without libFuzzer: runs every file named (or every file inside a
// named folder) through it once, so inputs found by a fuzz run stay tested by the host tests.
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

// The same limit per input as the fuzz runs' -timeout: an input that hangs the target is a
// failure there, so it is one here too.
constexpr unsigned kSecondsPerInput = 10;

void TimedOut(int) {
  const char message[] = "input timed out\n";
  (void)!write(2, message, sizeof message - 1);
  _exit(70);
}

int Replay(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so reads past its end are seen as they are by the fuzzer.
  auto *copy = new uint8_t[bytes.size() ? bytes.size() : 1];
  std::copy(bytes.begin(), bytes.end(), copy);
  std::printf("replay %s (%zu bytes)\n", file.c_str(), bytes.size());
  std::fflush(stdout);
  alarm(kSecondsPerInput);
  LLVMFuzzerTestOneInput(copy, bytes.size());
  alarm(0);
  delete[] copy;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGALRM, TimedOut);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int failed = 0, replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    if (std::filesystem::is_directory(path)) {
      for (const auto &entry : std::filesystem::directory_iterator(path)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
        failed += Replay(entry.path());
        ++replayed;
      }
    } else {
      failed += Replay(path);
      ++replayed;
    }
  }
  std::printf("%d replayed\n", replayed);
  return failed ? 1 : 0;
}
