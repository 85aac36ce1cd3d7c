// mkhibernate: writes a hibernation image as the kernel leaves it on its partition, with
// a restore stub as the kernel's restore code, for the loader to resume.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/lib/hibernation_image_writer.h"
#include "tools/lib/restore_stub_layout.h"

namespace {

constexpr char kUsage[] =
    "usage: mkhibernate --restore-code FILE --out PARTITION_IMAGE [options]\n"
    "  --key HEX                 AES key (16, 24 or 32 bytes) that encrypts everything after\n"
    "                            the restore code (default: nothing encrypted)\n"
    "  --size BYTES              the first part, header included (default 3 MiB)\n"
    "  --header-offset BYTES     of the header on the partition (default 1 MiB)\n"
    "  --partition-offset BYTES  of the partition on the disk (default 0)\n"
    "  --extents N               pieces the image is cut into on disk (default 2)\n"
    "  --entry-offset BYTES      of the restore code's entry (default: the stub's)\n"
    "  --restore-page N          physical page the restore code runs at (default 0x8000)\n"
    "  --runtime-page N, --runtime-pages N, --runtime-virtual-page N\n"
    "                            the runtime-services area (default 0x8400, 1024, where it lies)\n"
    "  --options N               display options: 2 colour, 4 progress bar (default 0)\n"
    "  --preview WIDTHxHEIGHT    a preview picture (default none)\n"
    "  --preview-time N          its time, seconds since 1970 (default 0)\n"
    "  --sleep-time N            time of the sleep (default 0)\n"
    "  --machine-signature N     the hardware signature of the machine (default 0)\n"
    "  --seed N                  of the wired pages' contents (default 1)\n"
    "Numbers are decimal or 0x-hexadecimal.\n";

[[noreturn]] void Die(const std::string &message) {
  std::fprintf(stderr, "mkhibernate: %s\n", message.c_str());
  std::exit(1);
}

uint64_t Number(const std::string &name, const char *text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (!*text || *end || errno || text[0] == '-') Die(name + " wants a number, not '" + text + "'");
  return value;
}

uint32_t Number32(const std::string &name, const char *text) {
  const uint64_t value = Number(name, text);
  if (value > 0xFFFFFFFFu) Die(name + " is too large");
  return static_cast<uint32_t>(value);
}

hibimage::Bytes Hex(const char *text) {
  const size_t length = std::strlen(text);
  if (length % 2) Die("--key wants an even number of hexadecimal digits");
  hibimage::Bytes bytes;
  for (size_t i = 0; i < length; i += 2) {
    const char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    if (*end || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') Die(std::string("not hexadecimal: ") + text);
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

hibimage::Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return hibimage::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Preview(const char *text, hibimage::Options &o) {
  unsigned width = 0, height = 0;
  char tail = 0;
  if (std::sscanf(text, "%ux%u%c", &width, &height, &tail) != 2 || !width || !height || width > 8192 || height > 8192)
    Die(std::string("--preview wants WIDTHxHEIGHT, not '") + text + "'");
  o.previewWidth = width;
  o.previewHeight = height;
}

}  // namespace

int main(int argc, char **argv) {
  hibimage::Options o;
  std::string out, restore;
  bool entryGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) Die("missing value after " + arg + "\n" + kUsage);
    const char *value = argv[++i];
    if (arg == "--out") out = value;
    else if (arg == "--restore-code") restore = value;
    else if (arg == "--key") o.key = Hex(value);
    else if (arg == "--size") o.size = Number(arg, value);
    else if (arg == "--header-offset") o.headerOffset = Number(arg, value);
    else if (arg == "--partition-offset") o.partitionOffset = Number(arg, value);
    else if (arg == "--extents") o.extentCount = Number32(arg, value);
    else if (arg == "--entry-offset") o.restoreEntryOffset = Number32(arg, value), entryGiven = true;
    else if (arg == "--restore-page") o.restorePage = Number32(arg, value);
    else if (arg == "--runtime-page") o.runtimePage = Number32(arg, value);
    else if (arg == "--runtime-pages") o.runtimePageCount = Number32(arg, value);
    else if (arg == "--runtime-virtual-page") o.runtimeVirtualPage = Number(arg, value);
    else if (arg == "--options") o.options = Number32(arg, value);
    else if (arg == "--preview") Preview(value, o);
    else if (arg == "--preview-time") o.previewTime = Number32(arg, value);
    else if (arg == "--sleep-time") o.sleepTime = Number32(arg, value);
    else if (arg == "--machine-signature") o.machineSignature = Number(arg, value);
    else if (arg == "--seed") o.seed = Number32(arg, value);
    else Die("unknown option " + arg + "\n" + kUsage);
  }
  if (out.empty() || restore.empty()) Die(std::string("--out and --restore-code are needed\n") + kUsage);
  o.restoreCode = ReadFile(restore);
  if (!entryGiven && o.restoreCode.size() > restore_stub::kEntryOffset) o.restoreEntryOffset = restore_stub::kEntryOffset;

  const hibimage::Image image = hibimage::WriteImage(o);
  if (!image.ok()) Die(image.error);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(image.partition.data()), static_cast<std::streamsize>(image.partition.size()));
  if (!file.flush()) Die("cannot write " + out);
  std::printf("mkhibernate: %s: header at 0x%llx, %zu extents, first part %llu bytes, %s\n", out.c_str(),
              static_cast<unsigned long long>(o.headerOffset), image.extents.size(),
              static_cast<unsigned long long>(o.size), o.key.empty() ? "not encrypted" : "encrypted");
  return 0;
}
