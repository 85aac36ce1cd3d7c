// dtdump: prints a flattened device tree, and a boot-arguments record, as text.
//   dtdump TREE                       the tree
//   dtdump --boot-args RECORD [TREE]  the record's fields, then the tree if given
//   dtdump --value HEX                one property value (its bytes in hexadecimal) as
//                                     the tree shows it, for tests that expect a line
#include <cstdio>
#include <string>
#include <vector>

#include "tools/dtdump/boot_args_text.h"
#include "tools/dtdump/flat_tree_text.h"
#include "tools/lib/tool_io.h"

namespace {

constexpr char kUsage[] =
    "usage: dtdump TREE\n"
    "       dtdump --boot-args RECORD [TREE]\n"
    "       dtdump --value HEX\n"
    "  TREE is a flattened device tree, RECORD a boot-arguments record (one page)\n"
    "  --help, --version\n";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int PrintValue(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  if (hex.empty() || bytes.size() * 2 != hex.size()) {
    toolio::UsageError(toolio::Printable(hex) + " is not a value in hexadecimal, two digits a byte", kUsage);
  }
  std::printf("%s\n", FlatValueText(bytes.data(), bytes.size(), "").c_str());
  return 0;
}

using ToText = bool (*)(const std::vector<uint8_t> &, std::string *, std::string *);

// The file's text; a file that is not what toText reads fails the program before anything
// is printed, so stdout never carries half a dump.
std::string Text(const std::string &path, ToText toText) {
  const std::vector<uint8_t> bytes = toolio::ReadFileOrFail(path);
  std::string text, error;
  if (!toText(bytes, &text, &error)) toolio::Fail(path + ": " + error);
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("dtdump");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) toolio::StandardOption(args[0], kUsage);
  if (!args.empty() && args[0].size() > 1 && args[0][0] == '-' && args[0] != "--boot-args" && args[0] != "--value")
    toolio::UsageError("unknown option " + toolio::Printable(args[0]), kUsage);
  if (args.size() == 2 && args[0] == "--value") return PrintValue(args[1]);
  std::string text;
  if (args.size() == 1 && args[0] != "--boot-args" && args[0] != "--value") {
    text = Text(args[0], FlatTreeToText);
  } else if ((args.size() == 2 || args.size() == 3) && args[0] == "--boot-args") {
    text = Text(args[1], BootArgsToText);
    if (args.size() == 3) text += "\n" + Text(args[2], FlatTreeToText);
  } else {
    toolio::UsageError("wrong arguments", kUsage);
  }
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
