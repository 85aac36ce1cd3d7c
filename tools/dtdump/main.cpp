// dtdump: prints a flattened device tree, and a boot-arguments record, as text.
//   dtdump TREE                       the tree
//   dtdump --boot-args RECORD [TREE]  the record's fields, then the tree if given
//   dtdump --value HEX                one property value (its bytes in hexadecimal) as
//                                     the tree shows it, for tests that expect a line
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/dtdump/boot_args_text.h"
#include "tools/dtdump/flat_tree_text.h"

namespace {

bool ReadFile(const std::string &path, std::vector<uint8_t> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Usage() {
  std::fprintf(stderr, "usage: dtdump TREE\n       dtdump --boot-args RECORD [TREE]\n       dtdump --value HEX\n");
  return 2;
}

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
    std::fprintf(stderr, "dtdump: %s is not a value in hexadecimal, two digits a byte\n", hex.c_str());
    return 2;
  }
  std::printf("%s\n", FlatValueText(bytes.data(), bytes.size(), "").c_str());
  return 0;
}

int Dump(const std::string &path, bool (*toText)(const std::vector<uint8_t> &, std::string *, std::string *)) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes)) {
    std::fprintf(stderr, "dtdump: cannot read %s\n", path.c_str());
    return 1;
  }
  std::string text, error;
  const bool ok = toText(bytes, &text, &error);
  std::fputs(text.c_str(), stdout);
  if (!ok) {
    std::fprintf(stderr, "dtdump: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--value") return PrintValue(args[1]);
  if (args.size() == 1 && args[0] != "--boot-args" && args[0] != "--value") return Dump(args[0], FlatTreeToText);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "--boot-args") {
    if (int status = Dump(args[1], BootArgsToText)) return status;
    if (args.size() == 3) {
      std::fputs("\n", stdout);
      return Dump(args[2], FlatTreeToText);
    }
    return 0;
  }
  return Usage();
}
