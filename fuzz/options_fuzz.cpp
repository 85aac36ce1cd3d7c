// The command-line option scanner on arbitrary lines and names: the value it returns lies
// inside the line, and a name that matched is found again when asked for with its value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plist/options.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"

namespace {

std::unique_ptr<char[]> ExactCopy(const std::string &s) {
  std::unique_ptr<char[]> out(new char[s.size() + 1]);
  std::memcpy(out.get(), s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string line = in.ConsumeRemainingBytesAsString();
  auto nameCopy = ExactCopy(name.c_str());  // up to its first NUL, as the scanner sees it
  auto lineCopy = ExactCopy(line.c_str());
  const size_t lineLength = std::strlen(lineCopy.get());

  UINTN length = 99;
  const CHAR8 *value = FindCommandLineOption(lineCopy.get(), nameCopy.get(), &length);
  if (!value) {
    FuzzCheck(length == 0);
  } else {
    FuzzCheck(value >= lineCopy.get() && value + length <= lineCopy.get() + lineLength);
    // The same entry alone on a line is found with the same value.
    const std::string entry = std::string(nameCopy.get()) + "=\"" + std::string(value, length) + "\"";
    if (std::string(value, length).find('"') == std::string::npos &&
        std::strpbrk(nameCopy.get(), " \t\r\n=\"") == nullptr && nameCopy[0]) {
      auto alone = ExactCopy(entry);
      UINTN again = 0;
      const CHAR8 *found = FindCommandLineOption(alone.get(), nameCopy.get(), &again);
      FuzzCheck(found && std::string(found, again) == std::string(value, length));
    }
  }
  // Without a line the configuration answers; with one, the line is asked first.
  UINTN fromConfig = 99;
  FuzzCheck(GetOptionValue(nullptr, nameCopy.get(), &fromConfig, false) == nullptr && fromConfig == 0);
  const CHAR8 *either = GetOptionValue(lineCopy.get(), nameCopy.get(), &fromConfig, true);
  FuzzCheck(either == value || (!value && either == PlistGetString(nullptr, nameCopy.get(), nullptr)));
  return 0;
}
