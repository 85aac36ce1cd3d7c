// compress lzvn|lzss INPUT OUTPUT: packs a file with our encoders (kernel caches, pictures).
// OUTPUT may be "-" for stdout; the status line goes to stderr so it never mixes with data.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"
#include "tools/lib/tool_io.h"

namespace {

constexpr char kUsage[] =
    "usage: compress lzvn|lzss INPUT OUTPUT\n"
    "  packs INPUT with the LZVN or LZSS encoder into OUTPUT (\"-\" for stdout)\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("compress");
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string &arg : args) toolio::StandardOption(arg, kUsage);
  if (args.size() != 3) toolio::UsageError("wants a method, an input and an output", kUsage);
  if (args[0] != "lzvn" && args[0] != "lzss")
    toolio::UsageError("the method is lzvn or lzss, not '" + toolio::Printable(args[0]) + "'", kUsage);
  const toolio::Bytes data = toolio::ReadFileOrFail(args[1]);
  const toolio::Bytes packed =
      args[0] == "lzvn" ? LzvnEncode(data.data(), data.size()) : LzssEncode(data.data(), data.size());
  toolio::WriteFileOrFail(args[2], packed);
  std::fprintf(stderr, "%s: %zu -> %zu bytes\n", args[0].c_str(), data.size(), packed.size());
  return 0;
}
