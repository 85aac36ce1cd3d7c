// mkhibernate: writes a hibernation image as the kernel leaves it on its partition, with
// a restore stub as the kernel's restore code, for the loader to resume.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "tools/lib/hibernation_image_writer.h"
#include "tools/lib/restore_stub_layout.h"
#include "tools/lib/tool_io.h"

namespace {

// Turns command-line options into a hibimage::Options, has the image writer build the partition
// from it and saves the result. The helpers parse one value each and end the program through Die
// on text they refuse, so main has no error codes to pass along. The restore code is loaded only
// after the whole command line is parsed, and the output file is written last, once the writer has
// reported success.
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
    "  --help, --version\n"
    "Numbers are decimal or 0x-hexadecimal. The restore code is a restore stub: its first\n"
    "page begins with the block of what it expects and its code starts at 0x100.\n";

[[noreturn]] void Die(const std::string &message) { toolio::UsageError(message, kUsage); }

// strtoull stops at the first character it cannot use, wraps negative numbers and reports overflow
// only through errno. So errno is cleared first, and the text must be non-empty and used up to its
// end: "12k" is refused at the k, and "-1" would otherwise become 2^64 - 1.
uint64_t Number(const std::string &name, const char *text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (!*text || *end || errno || text[0] == '-') Die(name + " wants a number, not '" + text + "'");
  return value;
}

uint32_t Number32(const std::string &name, const char *text) {
  const uint64_t value = Number(name, text);
  // Checked before the narrowing cast, which would drop the high bits: 0x100000000 would turn into
  // 0.
  if (value > 0xFFFFFFFFu) Die(name + " is too large");
  return static_cast<uint32_t>(value);
}

hibimage::Bytes Hex(const char *text) {
  const size_t length = std::strlen(text);
  // Two digits make one byte, so an odd count would leave half a byte over. An empty text passes
  // and gives an empty key, which main reports as not encrypted.
  if (length % 2) Die("--key wants an even number of hexadecimal digits");
  hibimage::Bytes bytes;
  for (size_t i = 0; i < length; i += 2) {
    const char pair[3] = {text[i], text[i + 1], 0};
    char *end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    // strtoul accepts a sign or a leading space, so "-1" or " 1" would pass as a pair without
    // these tests. Any other bad digit leaves end short of the terminator: for "4g" it points at
    // the g.
    if (*end || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') Die(std::string("not hexadecimal: ") + text);
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// The loader jumps to the stub's entry, and the stub finds its expectations at its start:
// a file without both cannot resume anything.
hibimage::Bytes ReadRestoreStub(const std::string &path) {
  const hibimage::Bytes code = toolio::ReadFileOrFail(path);
  restore_stub::Expectations expect = {};
  // This runs before the size check, so the copy is bounded by the shorter of the two. A short
  // file leaves the rest of expect zero.
  std::memcpy(&expect, code.data(), std::min(sizeof expect, code.size()));
  // The entry has to be a byte inside the file, hence <=: with the entry at 0x100, a file of 256
  // bytes ends just before it and is refused.
  if (code.size() <= restore_stub::kEntryOffset)
    toolio::Fail(path + " is not a restore stub: " + std::to_string(code.size()) +
                 " bytes, and its code starts at byte " + std::to_string(restore_stub::kEntryOffset));
  if (expect.magic != restore_stub::kExpectationsMagic)
    toolio::Fail(path + " is not a restore stub: it does not begin with the \"RSTB\" block");
  return code;
}

void Preview(const char *text, hibimage::Options &o) {
  unsigned width = 0, height = 0;
  char tail = 0;
  // The %c catches trailing text: "640x480" fills two fields, "640x480p" fills three and is
  // refused. The options are set only after both sides pass.
  if (std::sscanf(text, "%ux%u%c", &width, &height, &tail) != 2 || !width || !height || width > 8192 || height > 8192)
    Die(std::string("--preview wants WIDTHxHEIGHT, not '") + text + "'");
  o.previewWidth = width;
  o.previewHeight = height;
}

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("mkhibernate");
  hibimage::Options o;
  std::string out, restore;
  // Remembers that the option was seen instead of testing its value, so an explicit --entry-offset
  // 0 is not replaced by the stub's entry.
  bool entryGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    toolio::StandardOption(arg, kUsage);
    // Options handled from here on take a value, so a last argument without one is reported as
    // such before its name is looked up. The value is consumed as it stands, even if it begins
    // with dashes.
    if (i + 1 >= argc) Die("missing value after " + toolio::Printable(arg));
    const char *value = argv[++i];
    if (arg == "--out")
      out = value;
    else if (arg == "--restore-code")
      restore = value;
    else if (arg == "--key")
      o.key = Hex(value);
    else if (arg == "--size")
      o.size = Number(arg, value);
    else if (arg == "--header-offset")
      o.headerOffset = Number(arg, value);
    else if (arg == "--partition-offset")
      o.partitionOffset = Number(arg, value);
    else if (arg == "--extents")
      o.extentCount = Number32(arg, value);
    else if (arg == "--entry-offset")
      o.restoreEntryOffset = Number32(arg, value), entryGiven = true;
    else if (arg == "--restore-page")
      o.restorePage = Number32(arg, value);
    else if (arg == "--runtime-page")
      o.runtimePage = Number32(arg, value);
    else if (arg == "--runtime-pages")
      o.runtimePageCount = Number32(arg, value);
    else if (arg == "--runtime-virtual-page")
      o.runtimeVirtualPage = Number(arg, value);
    else if (arg == "--options")
      o.options = Number32(arg, value);
    else if (arg == "--preview")
      Preview(value, o);
    else if (arg == "--preview-time")
      o.previewTime = Number32(arg, value);
    else if (arg == "--sleep-time")
      o.sleepTime = Number32(arg, value);
    else if (arg == "--machine-signature")
      o.machineSignature = Number(arg, value);
    else if (arg == "--seed")
      o.seed = Number32(arg, value);
    else
      Die("unknown option " + toolio::Printable(arg));
  }
  if (out.empty() || restore.empty()) Die("--out and --restore-code are needed");
  o.restoreCode = ReadRestoreStub(restore);
  if (!entryGiven) o.restoreEntryOffset = restore_stub::kEntryOffset;

  const hibimage::Image image = hibimage::WriteImage(o);
  // Stops before the output file is touched when no image could be built.
  if (!image.ok()) toolio::Fail(image.error);
  toolio::WriteFileOrFail(out, image.partition);
  std::fprintf(stderr, "mkhibernate: %s: header at 0x%llx, %zu extents, first part %llu bytes, %s\n", out.c_str(),
               static_cast<unsigned long long>(o.headerOffset), image.extents.size(),
               static_cast<unsigned long long>(o.size), o.key.empty() ? "not encrypted" : "encrypted");
  return 0;
}
