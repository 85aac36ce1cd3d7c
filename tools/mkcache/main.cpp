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
#include <string>
#include <vector>

#include "loader/kernel_cache.h"
#include "tools/lib/kernel_cache_writer.h"
#include "tools/lib/kernel_image_check.h"
#include "tools/lib/tool_io.h"

namespace {

constexpr char kUsage[] =
    "usage: mkcache --in IMAGE --out CACHE [options]\n"
    "       mkcache --touch FILE --time TIME\n"
    "       mkcache --info CACHE\n"
    "       mkcache --extract CACHE --out IMAGE\n"
    "  --compression lzvn|lzss    the encoder (default lzvn)\n"
    "  --platform NAME            the model name the cache is for (default: any machine)\n"
    "  --root-device-path HEX     the boot volume's device path, end node included, and\n"
    "  --root-kernel-path TEXT    the kernel path: together the root path the cache is for\n"
    "                             (default: any volume)\n"
    "  --no-slide                 the kernel in this cache must not be slid\n"
    "  --time TIME                then set the output's modification time\n"
    "  --touch FILE               only set FILE's modification time\n"
    "  --info CACHE               print a cache's header and check its image as the loader does\n"
    "  --extract CACHE            unpack a cache's image into --out\n"
    "  --help, --version\n"
    "IMAGE is a 64-bit x86-64 Mach-O kernel, or a universal file holding one.\n"
    "TIME is YYYY-MM-DDTHH:MM:SS[.NNNNNNNNN] in UTC.\n";

// An empty string means the option was not given. touch, info and extract each choose a mode of
// their own; with none of them set, the tool packs in into out.
struct Options {
  std::string in, out, touch, time, info, extract;
  kcache::Options cache;
  std::string rootDevicePath;
  std::string rootKernelPath;
  bool rootGiven = false;
};

// Everything wrong on the command line, option values included, is a usage error.
[[noreturn]] void Die(const std::string &message) { toolio::UsageError(message, kUsage); }

// Two digits make one byte, so "0a1F" gives 0x0A and 0x1F. Empty text gives no bytes and is not an
// error.
kcache::Bytes Hex(const std::string &text) {
  if (text.size() % 2) Die("--root-device-path wants an even number of hexadecimal digits");
  kcache::Bytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    // *end catches a bad second character, as in "0x", where reading stops at the x. The test of
    // the first character is needed because strtoul would accept a leading space or sign, as in
    // "+f".
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) Die("not hexadecimal: '" + text + "'");
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return bytes;
}

// Whole fields only; the nanoseconds are optional.
timespec ParseTime(const std::string &text) {
  unsigned year, month, day, hour, minute, second;
  char tail[32] = "";
  // n is 6 without a fraction and 7 when anything follows the seconds; the rest goes to tail,
  // whose 31 characters and terminator fill the array.
  const int n =
      std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%31s", &year, &month, &day, &hour, &minute, &second, tail);
  // n < 6 is tested first because the fields that were not read are still uninitialized. Days are
  // checked roughly here, up to 31; the length of the month is checked after timegm.
  if (n < 6 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    Die("not a time YYYY-MM-DDTHH:MM:SS[.NNNNNNNNN]: '" + text + "'");
  long nanoseconds = 0;
  if (n == 7) {
    const std::string fraction(tail);
    // A dot and one to nine digits. This also turns away a trailing "Z" or a time zone.
    if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' ||
        fraction.find_first_not_of("0123456789", 1) != std::string::npos)
      Die("not a fraction of a second: '" + fraction + "'");
    nanoseconds = std::strtol(fraction.c_str() + 1, nullptr, 10);
    // Scales to nine digits: ".5" is read as 5 and multiplied by ten eight times, giving
    // 500000000.
    for (size_t digits = fraction.size() - 1; digits < 9; ++digits) nanoseconds *= 10;
  }
  std::tm fields = {};
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  fields.tm_year = static_cast<int>(year) - 1900;
  fields.tm_mon = static_cast<int>(month) - 1;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  const time_t seconds = timegm(&fields);
  // timegm normalizes its argument in place: 2023-02-30 turns into March 2, and the changed day
  // shows that the date does not exist.
  if (fields.tm_mday != static_cast<int>(day)) Die("no such day: '" + text + "'");
  return timespec{seconds, nanoseconds};
}

// The text is parsed before the file is touched. Access time is set along with modification time,
// and a symbolic link is followed to its target.
void SetTime(const std::string &path, const std::string &text) {
  const timespec when = ParseTime(text);
  const timespec times[2] = {when, when};  // access and modification
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    toolio::Fail("cannot set the time of " + path + ": " + std::strerror(errno));
}

// Kernel caches this tool unpacks are held in memory whole.
constexpr uint32_t kLargestImage = 1u << 30;

// The header is a copy of the file's first bytes, container is what KernelCacheParseHeader made of
// it, and image holds the unpacked bytes.
struct Unpacked {
  KernelCacheHeader header;
  KernelCacheContainer container;
  kcache::Bytes image;
};

// A cache read back the way the loader reads it, with the loader's own container checks
// and decoders; Fail on anything the loader would refuse.
Unpacked Unpack(const std::string &path) {
  const kcache::Bytes file = toolio::ReadFileOrFail(path);
  Unpacked u = {};
  // Must come first: the copy below reads a whole header, and the later subtraction of the header
  // size would wrap for a shorter file.
  if (file.size() < sizeof u.header) toolio::Fail(path + " is not a kernel cache: shorter than its 384-byte header");
  std::memcpy(&u.header, file.data(), sizeof u.header);
  if (!KernelCacheIsContainer(&u.header))
    toolio::Fail(path + " is not a kernel cache: it does not begin with \"comp\"");
  if (KernelCacheParseHeader(&u.header, &u.container) != EFI_SUCCESS)
    toolio::Fail(path + ": unknown compression '" +
                 toolio::Printable(std::string(reinterpret_cast<const char *>(u.header.compressionType), 4)) + "'");
  // A 1384-byte file has 1000 bytes after its header, so 1001 announced bytes are refused. Extra
  // bytes after the packed data are accepted.
  if (u.container.compressedSize > file.size() - sizeof u.header)
    toolio::Fail(path + ": " + std::to_string(u.container.compressedSize) + " packed bytes announced, " +
                 std::to_string(file.size() - sizeof u.header) + " present");
  // Checked before the resize, so that a damaged header cannot demand a huge allocation merely by
  // announcing one.
  if (u.container.uncompressedSize > kLargestImage) toolio::Fail(path + ": an image larger than 1 GiB");
  u.image.resize(u.container.uncompressedSize);
  const EFI_STATUS status = KernelCacheUnpack(&u.container, file.data() + sizeof u.header, u.image.data());
  if (status != EFI_SUCCESS) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "the image does not unpack to its size and checksum (status 0x%x)",
                  static_cast<unsigned>(status));
    toolio::Fail(path + ": " + reason);
  }
  return u;
}

// The text ends at the first zero byte or at the field's end: a name that fills the whole field
// has no terminator, so it cannot be read as a plain C string.
std::string Field(const uint8_t *bytes, size_t size) {
  size_t length = 0;
  while (length < size && bytes[length]) ++length;
  return toolio::Printable(std::string(reinterpret_cast<const char *>(bytes), length));
}

// Prints the header fields before it checks the image, so they are shown for a refused kernel too.
// Such a kernel ends the program with status 1, which lets a script test a cache.
void PrintInfo(const std::string &path) {
  const Unpacked u = Unpack(path);
  std::printf("compression %s\n", u.container.lzvn ? "lzvn" : "lzss");
  std::printf("adler32 %08x\n", u.container.checksum);
  std::printf("packed %u bytes\nimage %u bytes\n", u.container.compressedSize, u.container.uncompressedSize);
  std::printf("slide %s\n", u.container.slideAllowed ? "allowed" : "not allowed");
  const std::string platform = Field(u.header.platformName, sizeof u.header.platformName);
  std::printf("platform %s\n", platform.empty() ? "(any machine)" : platform.c_str());
  // Only trailing zeros are dropped, since the path is binary and may contain zeros: 02 00 41 00
  // 00 prints as 020041. A field with nothing but zeros prints as "(any volume)".
  size_t rootLength = sizeof u.header.rootPath;
  while (rootLength && !u.header.rootPath[rootLength - 1]) --rootLength;
  std::string root;
  for (size_t i = 0; i < rootLength; ++i) {
    // Two digits and the terminator.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", u.header.rootPath[i]);
    root += hex;
  }
  std::printf("root-path %s\n", root.empty() ? "(any volume)" : root.c_str());
  const std::string problem = kimage::CheckKernelImage(u.image);
  std::printf("kernel %s\n", problem.empty() ? "a 64-bit x86-64 Mach-O image" : ("refused: " + problem).c_str());
  if (!problem.empty()) std::exit(1);
}

// Collects the options first and then settles the mode, testing --touch, --info and --extract in
// that order before falling back to packing. main tests the same fields in the same order.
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
    } else if (arg == "--info") {
      o.info = value(i);
    } else if (arg == "--extract") {
      o.extract = value(i);
    } else if (!toolio::StandardOption(arg, kUsage)) {
      Die("unknown argument " + toolio::Printable(arg));
    }
  }
  if (!o.touch.empty()) {
    if (o.time.empty() || !o.in.empty() || !o.out.empty() || !o.info.empty() || !o.extract.empty())
      Die("--touch takes --time and nothing else");
    return o;
  }
  if (!o.info.empty()) {
    // Three arguments are the program, --info and its value, so counting them refuses further
    // options without naming each one.
    if (argc != 3) Die("--info takes a cache and nothing else");
    return o;
  }
  if (!o.extract.empty()) {
    // Here the count is five: the program and two options with their values.
    if (o.out.empty() || argc != 5) Die("--extract takes a cache and --out and nothing else");
    return o;
  }
  if (o.in.empty() || o.out.empty()) Die("--in and --out are needed");
  // Done after the loop because the two halves may come in either order. One half is enough; the
  // other is then passed on empty.
  if (o.rootGiven) o.cache.rootPath = kcache::RootPath(Hex(o.rootDevicePath), o.rootKernelPath);
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("mkcache");
  const Options o = Parse(argc, argv);
  if (!o.touch.empty()) {
    SetTime(o.touch, o.time);
    return 0;
  }
  if (!o.info.empty()) {
    PrintInfo(o.info);
    return 0;
  }
  if (!o.extract.empty()) {
    // The image is written as unpacked, without CheckKernelImage, so a cache whose kernel --info
    // refuses can still be extracted for a closer look.
    const Unpacked u = Unpack(o.extract);
    toolio::WriteFileOrFail(o.out, u.image);
    std::fprintf(stderr, "%s: %zu bytes\n", o.out.c_str(), u.image.size());
    return 0;
  }
  if (!o.time.empty()) ParseTime(o.time);  // refuse a bad time before writing anything
  const kcache::Bytes image = toolio::ReadFileOrFail(o.in);
  // Checked before packing, so that a file the loader could not start does not become a cache.
  const std::string problem = kimage::CheckKernelImage(image);
  if (!problem.empty()) toolio::Fail(o.in + " is not a kernel the loader can start: " + problem);
  const kcache::Written written = kcache::WriteContainer(image, o.cache);
  if (!written.ok()) toolio::Fail(written.error);
  toolio::WriteFileOrFail(o.out, written.bytes);
  // Has to follow the write, which would itself set the modification time to the present.
  if (!o.time.empty()) SetTime(o.out, o.time);
  std::fprintf(stderr, "%s: %zu bytes, adler32 %08x\n", o.out.c_str(), written.bytes.size(), written.checksum);
  return 0;
}
