// mkcache: packs a kernel image into a kernel-cache container, and sets files' modification
// times (a cache is fresh only when it is exactly one second newer than what it was built from).
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/lib/kernel_cache_writer.h"

namespace {

constexpr char kUsage[] =
    "usage: mkcache --in IMAGE --out CACHE [options]\n"
    "       mkcache --touch FILE --time TIME\n"
    "  --compression lzvn|lzss    the encoder (default lzvn)\n"
    "  --platform NAME            the model name the cache is for (default: any machine)\n"
    "  --root-device-path HEX     the boot volume's device path, end node included, and\n"
    "  --root-kernel-path TEXT    the kernel path: together the root path the cache is for\n"
    "                             (default: any volume)\n"
    "  --no-slide                 the kernel in this cache must not be slid\n"
    "  --time TIME                then set the output's modification time\n"
    "  --touch FILE               only set FILE's modification time\n"
    "TIME is YYYY-MM-DDTHH:MM:SS[.NNNNNNNNN] in UTC.\n";

struct Options {
  std::string in, out, touch, time;
  kcache::Options cache;
  std::string rootDevicePath;
  std::string rootKernelPath;
  bool rootGiven = false;
};

[[noreturn]] void Die(const std::string &message) {
  std::fprintf(stderr, "mkcache: %s\n", message.c_str());
  std::exit(1);
}

kcache::Bytes Hex(const std::string &text) {
  if (text.size() % 2) Die("--root-device-path wants an even number of hexadecimal digits");
  kcache::Bytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) Die("not hexadecimal: '" + text + "'");
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// Whole fields only; the nanoseconds are optional.
timespec ParseTime(const std::string &text) {
  unsigned year, month, day, hour, minute, second;
  char tail[32] = "";
  const int n = std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%31s", &year, &month, &day, &hour, &minute,
                            &second, tail);
  if (n < 6 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    Die("not a time YYYY-MM-DDTHH:MM:SS[.NNNNNNNNN]: '" + text + "'");
  long nanoseconds = 0;
  if (n == 7) {
    const std::string fraction(tail);
    if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' ||
        fraction.find_first_not_of("0123456789", 1) != std::string::npos)
      Die("not a fraction of a second: '" + fraction + "'");
    nanoseconds = std::strtol(fraction.c_str() + 1, nullptr, 10);
    for (size_t digits = fraction.size() - 1; digits < 9; ++digits) nanoseconds *= 10;
  }
  std::tm fields = {};
  fields.tm_year = static_cast<int>(year) - 1900;
  fields.tm_mon = static_cast<int>(month) - 1;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  const time_t seconds = timegm(&fields);
  if (fields.tm_mday != static_cast<int>(day)) Die("no such day: '" + text + "'");
  return timespec{seconds, nanoseconds};
}

void SetTime(const std::string &path, const std::string &text) {
  const timespec when = ParseTime(text);
  const timespec times[2] = {when, when};  // access and modification
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Die("cannot set the time of " + path + ": " + std::strerror(errno));
}

kcache::Bytes ReadOrDie(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return kcache::Bytes(std::istreambuf_iterator<char>(in), {});
}

Options Parse(int argc, char **argv) {
  Options o;
  auto value = [&](int &i) -> std::string {
    if (i + 1 >= argc) Die(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--in") {
      o.in = value(i);
    } else if (arg == "--out") {
      o.out = value(i);
    } else if (arg == "--compression") {
      const std::string kind = value(i);
      if (kind == "lzvn")
        o.cache.compression = kcache::Compression::Lzvn;
      else if (kind == "lzss")
        o.cache.compression = kcache::Compression::Lzss;
      else
        Die("--compression is lzvn or lzss");
    } else if (arg == "--platform") {
      o.cache.platformName = value(i);
    } else if (arg == "--root-device-path") {
      o.rootDevicePath = value(i);
      o.rootGiven = true;
    } else if (arg == "--root-kernel-path") {
      o.rootKernelPath = value(i);
      o.rootGiven = true;
    } else if (arg == "--no-slide") {
      o.cache.slideAllowed = false;
    } else if (arg == "--time") {
      o.time = value(i);
    } else if (arg == "--touch") {
      o.touch = value(i);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      std::fputs(kUsage, stderr);
      Die("unknown argument " + arg);
    }
  }
  if (!o.touch.empty()) {
    if (o.time.empty() || !o.in.empty() || !o.out.empty()) Die("--touch takes --time and nothing else");
    return o;
  }
  if (o.in.empty() || o.out.empty()) {
    std::fputs(kUsage, stderr);
    Die("--in and --out are needed");
  }
  if (o.rootGiven) o.cache.rootPath = kcache::RootPath(Hex(o.rootDevicePath), o.rootKernelPath);
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = Parse(argc, argv);
  if (!o.touch.empty()) {
    SetTime(o.touch, o.time);
    return 0;
  }
  if (!o.time.empty()) ParseTime(o.time);  // refuse a bad time before writing anything
  const kcache::Written written = kcache::WriteContainer(ReadOrDie(o.in), o.cache);
  if (!written.ok()) Die(written.error);
  std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(written.bytes.data()), static_cast<std::streamsize>(written.bytes.size()));
  out.close();
  if (!out) Die("cannot write " + o.out);
  if (!o.time.empty()) SetTime(o.out, o.time);
  std::printf("%s: %zu bytes, adler32 %08x\n", o.out.c_str(), written.bytes.size(), written.checksum);
  return 0;
}
