// dtdump: prints a flattened device tree, and a boot-arguments record, as text.
//   dtdump TREE                       the tree
//   dtdump --boot-args RECORD [TREE]  the record's fields, then the tree if given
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
  std::fprintf(stderr, "usage: dtdump TREE\n       dtdump --boot-args RECORD [TREE]\n");
  return 2;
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
  if (args.size() == 1 && args[0] != "--boot-args") return Dump(args[0], FlatTreeToText);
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
