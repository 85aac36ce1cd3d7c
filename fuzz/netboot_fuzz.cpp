// The root-matching text over arbitrary device paths, held in a heap block of exactly
// their size (ASan watches its end). A text, when there is one, is the fixed opening, 12
// or 64 lowercase hexadecimal digits and the fixed closing.
#include <cstring>
#include <memory>
#include <string>

#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "netboot/netboot.h"
#include "tests/simfw/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.get());
  if (size < sizeof(EFI_DEVICE_PATH_PROTOCOL) || !DevicePathIsValid(path, size)) return 0;

  CHAR8 *text = NetworkRootMatching(path);
  if (!text) return 0;
  const std::string matching(text);
  PoolFree(text);
  if (MemoryLiveCount() != 0) __builtin_trap();
  const std::string opening = "<dict><key>IOProviderClass</key><string>IONetworkInterface</string>";
  const std::string closing = "</data></dict></dict></dict>";
  if (matching.size() < 171 + closing.size()) __builtin_trap();
  const size_t digits = matching.size() - 171 - closing.size();
  if (digits != 12 && digits != 64) __builtin_trap();
  if (matching.compare(0, opening.size(), opening) != 0) __builtin_trap();
  if (matching.compare(matching.size() - closing.size(), closing.size(), closing) != 0) __builtin_trap();
  for (size_t i = 171; i < 171 + digits; ++i)
    if (!std::strchr("0123456789abcdef", matching[i])) __builtin_trap();
  return 0;
}
