// bootsim: the real loader on the host over the simulated firmware, showing what the
// kernel would receive and why.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bootsim/boot_run.h"
#include "tools/bootsim/report.h"
#include "tools/lib/tool_io.h"

namespace {

// Parses the command line into an Inputs value, runs one boot and prints its Outcome as text or
// JSON. Options are handled from left to right, and NVRAM files are read and merged as they are
// met, so their order decides which variable wins. Checks that involve several options wait until
// the loop is over. Wrong usage goes through Usage, unreadable input through toolio::Fail, and
// otherwise the exit status comes from the outcome. The defaults quoted in this text are set in
// Machine and Inputs and must change together with them.
constexpr char kUsage[] =
    "usage: bootsim (--disk IMAGE | --volume FOLDER) [options]\n"
    "Runs the loader on a simulated firmware and prints what the kernel would receive and why.\n"
    "The boot volume:\n"
    "  --disk IMAGE            a GPT disk image (512-byte blocks); its FAT partitions become volumes\n"
    "                          with the file times their directory entries hold, the others stay\n"
    "                          raw block devices (an encrypted volume's header, for instance)\n"
    "  --loader-partition N    the partition the loader starts from (default: the first FAT one)\n"
    "  --volume FOLDER         a host folder as the boot volume (file times in UTC)\n"
    "  --loader-path PATH      the loader's own path on its volume\n"
    "                          (default \\System\\Library\\CoreServices\\dida.zur)\n"
    "NVRAM (both may be given, and more than once; later variables replace earlier ones):\n"
    "  --nvram FILE            lines of GUID NAME ATTRIBUTES KIND VALUE, as the shim's var lines\n"
    "                          (a leading \"var\" is allowed): ATTRIBUTES hexadecimal, KIND text,\n"
    "                          utf16 or hex, VALUE the rest of the line; '#' starts a comment line\n"
    "  --vars-fd FILE          a virtual machine's variable-store flash file (vars.fd)\n"
    "Start:\n"
    "  --options TEXT          the load options, the image's name first (default: none)\n"
    "  --keys MODIFIERS[,CODE...]\n"
    "                          keys held at start, in hexadecimal: the modifier bits and key codes\n"
    "  --type TEXT             console input, typed before the start (for the login); \\r is Enter,\n"
    "                          also \\t, \\\\ and \\xNN; given more than once, the texts follow each other\n"
    "Machine facts:\n"
    "  --memory MIB            installed memory the firmware reports (default 512)\n"
    "  --display WIDTHxHEIGHT  the screen's graphics mode, or \"none\" for a text console only\n"
    "                          (default 1280x800)\n"
    "  --cpu FEATURE[,...]     no-long-mode: a 32-bit processor; no-rdrand: no random-number\n"
    "                          instruction (default: both present)\n"
    "  --random VALUE          the first value the random-number instruction returns, in\n"
    "                          hexadecimal (default 10); its low byte is the kernel slide in steps\n"
    "                          of 2 MiB unless the options fix one. The simulated memory that\n"
    "                          holds the kernel ends at 128 MiB: a random slide that finds no room\n"
    "                          there is drawn again among those that fit (or turned off), while a\n"
    "                          slide=N above about 50 fails (EFI_OUT_OF_RESOURCES), as on a\n"
    "                          machine that small\n"
    "Output:\n"
    "  --json                  JSON instead of the text form\n"
    "  --out DIR               also write record.bin (the boot-arguments record), dt.bin (the\n"
    "                          flattened device tree), kernel.bin (the placed kernel image),\n"
    "                          memory-map.bin and keystore.bin into DIR (created if missing)\n"
    "  --help, --version\n"
    "Exit status: 0 the loader entered the kernel, 3 it returned, 4 it reset or shut down the\n"
    "machine, 5 it halted, 6 the simulated firmware could not go on (a wait that never ends),\n"
    "1 an input could not be read, 2 a wrong command line.\n";

// Never returns, so callers carry on after a failed check as if it had passed and need no error
// path of their own.
[[noreturn]] void Usage(const std::string &message) { toolio::UsageError(message, kUsage); }

// Accepts the text only if the whole of it is a number in the given base and no larger than max,
// which lets callers narrow the result to their field's width.
uint32_t Number(const std::string &option, const std::string &text, int base, uint32_t max) {
  char *end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a value left
  // from an earlier call would look like a failure.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  // strtoull accepts a minus sign and wraps the value around, hence the separate test for one.
  if (text.empty() || *end || errno || v > max || text[0] == '-')
    Usage(option + " wants a number up to " + std::to_string(max) + ", not " + toolio::Printable(text));
  return static_cast<uint32_t>(v);
}

// Yields at least one part, so callers may use the first without checking. Empty parts are kept:
// "2,,41" gives "2", an empty part and "41", and Number then refuses the empty one.
std::vector<std::string> Split(const std::string &text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(by, start);
    // When no separator is left, the length is huge and substr takes the rest of the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Returns -1 for a character that is not a hexadecimal digit, which Typed uses to check an escape
// before decoding it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 with the escapes of --type, as UTF-16 key presses.
std::u16string Typed(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 >= text.size()) Usage("--type ends in a lone backslash");
      const char e = text[++i];
      if (e == 'r')
        out.push_back(u'\r');
      else if (e == 't')
        out.push_back(u'\t');
      else if (e == '\\')
        out.push_back(u'\\');
      else if (e == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
        // Both digits were checked in the condition, so \x1B becomes the single unit 0x1B. The
        // index moves past them here, and the loop's own step passes the x.
        out.push_back(static_cast<char16_t>(HexDigit(text[i + 1]) << 4 | HexDigit(text[i + 2])));
        i += 2;
      } else {
        Usage("--type knows the escapes \\r, \\t, \\\\ and \\xNN, not \\" + toolio::Printable(std::string(1, e)));
      }
      continue;
    }
    if (c >= 0x80) {
      // A UTF-8 sequence of up to three bytes: one key press of that character.
      const size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
      // Four-byte sequences are refused, as their characters would not fit in one UTF-16 unit. The
      // length test keeps the loop below inside the text.
      if (!n || i + n > text.size()) Usage("--type wants UTF-8 text of the basic plane");
      uint32_t cp = c & (n == 2 ? 0x1F : 0x0F);
      // Each following byte adds six bits: E2 82 AC starts with 2, grows to 0x82 and ends as
      // 0x20AC.
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      out.push_back(static_cast<char16_t>(cp));
      i += n - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// A variable is identified by its name and GUID together. A match is overwritten in place,
// attributes and data included, and keeps its position; anything else is appended. The same rule
// covers duplicates within one file.
void AddVariables(bootsim::Inputs &in, const std::vector<bootsim::Variable> &found) {
  for (const bootsim::Variable &v : found) {
    bool replaced = false;
    for (bootsim::Variable &old : in.variables)
      if (old.name == v.name && std::memcmp(&old.guid, &v.guid, sizeof v.guid) == 0) old = v, replaced = true;
    if (!replaced) in.variables.push_back(v);
  }
}

void WriteOut(const std::string &dir, const bootsim::Outcome &o) {
  // Creates only the last folder of the path, so its parents must exist. One that is already there
  // is accepted, and its files of the same names are written anew.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
    toolio::Fail("cannot make " + dir + ": " + std::strerror(errno));
  const std::pair<const char *, const bootsim::Bytes *> files[] = {{"record.bin", &o.record},
                                                                   {"dt.bin", &o.tree},
                                                                   {"kernel.bin", &o.kernelImage},
                                                                   {"memory-map.bin", &o.memoryMap},
                                                                   {"keystore.bin", &o.keyStore}};
  // All five are written whatever the ending was, not only when the kernel was entered.
  for (const auto &[name, bytes] : files) toolio::WriteFileOrFail(dir + "/" + name, *bytes);
}

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("bootsim");
  std::vector<std::string> args(argv + 1, argv + argc);
  bootsim::Inputs in;
  bool json = false;
  std::string outDir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (toolio::StandardOption(a, kUsage)) continue;
    // This list and the chain below must agree. An option missing here is refused as unknown,
    // while one listed here but not handled below would swallow its value without effect.
    const bool takesValue = a == "--disk" || a == "--volume" || a == "--loader-partition" || a == "--loader-path" ||
                            a == "--nvram" || a == "--vars-fd" || a == "--options" || a == "--keys" || a == "--type" ||
                            a == "--memory" || a == "--display" || a == "--cpu" || a == "--random" || a == "--out";
    if (a == "--json") {
      json = true;
      continue;
    }
    if (!takesValue) Usage("unknown argument " + toolio::Printable(a));
    if (i + 1 >= args.size()) Usage(a + " needs a value");
    // The next argument is taken as the value whatever it looks like, even when it starts with
    // dashes.
    const std::string &v = args[++i];
    if (a == "--disk")
      in.disk = v;
    else if (a == "--volume")
      in.folder = v;
    else if (a == "--loader-partition")
      in.loaderPartition = Number(a, v, 10, 128);
    else if (a == "--loader-path")
      in.loaderPath = v;
    else if (a == "--options")
      in.haveLoadOptions = true, in.loadOptions = v;
    else if (a == "--type")
      in.typed += Typed(v);
    else if (a == "--memory")
      in.machine.memoryMiB = Number(a, v, 10, 0x7FFF);
    else if (a == "--out")
      outDir = v;
    else if (a == "--random")
      in.machine.random = Number(a, v, 16, 0xFFFFFFFF);
    else if (a == "--keys") {
      const auto parts = Split(v, ',');
      in.modifiers = static_cast<uint16_t>(Number(a, parts[0], 16, 0xFFFF));
      // A later --keys replaces the earlier one completely, whereas --type adds to what was typed
      // before. "2,41,42" gives modifiers 0x2 and the key codes 0x41 and 0x42.
      in.keyCodes.clear();
      for (size_t k = 1; k < parts.size(); ++k)
        in.keyCodes.push_back(static_cast<uint16_t>(Number(a, parts[k], 16, 0xFFFF)));
    } else if (a == "--display") {
      if (v == "none") {
        in.machine.graphics = false;
      } else {
        const auto parts = Split(v, 'x');
        if (parts.size() != 2) Usage("--display wants WIDTHxHEIGHT or none, not " + toolio::Printable(v));
        // Set again because an earlier "none" may have turned graphics off; the last --display
        // wins.
        in.machine.graphics = true;
        in.machine.width = Number(a, parts[0], 10, 8192);
        in.machine.height = Number(a, parts[1], 10, 8192);
        // Number has no lower bound, so zero has to be caught here.
        if (!in.machine.width || !in.machine.height) Usage("--display wants a screen of at least one pixel");
      }
    } else if (a == "--cpu") {
      // Features apply in order and the last one wins, so the positive names can undo an earlier
      // "no-" form.
      for (const std::string &f : Split(v, ',')) {
        if (f == "no-long-mode")
          in.machine.longMode = false;
        else if (f == "long-mode")
          in.machine.longMode = true;
        else if (f == "no-rdrand")
          in.machine.rdrand = false;
        else if (f == "rdrand")
          in.machine.rdrand = true;
        else
          Usage("--cpu knows long-mode, no-long-mode, rdrand and no-rdrand, not " + toolio::Printable(f));
      }
    } else if (a == "--nvram" || a == "--vars-fd") {
      const toolio::Bytes bytes = toolio::ReadFileOrFail(v);
      // Parsed into a list of its own and merged only after the whole file was accepted.
      std::vector<bootsim::Variable> found;
      std::string error;
      const bool ok = a == "--nvram"
                          ? bootsim::ParseVariableText(std::string(bytes.begin(), bytes.end()), &found, &error)
                          : bootsim::ParseVariableStore(bytes, &found, &error);
      if (!ok) toolio::Fail(v + ": " + error);
      AddVariables(in, found);
    }
  }
  // The two are equal when both are given or neither is, and both cases are wrong.
  if (in.disk.empty() == in.folder.empty()) Usage("give one boot volume: --disk IMAGE or --volume FOLDER");
  // Checked after the loop because the options may come in any order. An explicit 0 passes, being
  // the same as the default.
  if (in.loaderPartition && in.disk.empty()) Usage("--loader-partition goes with --disk");

  bootsim::Outcome outcome;
  std::string error;
  // Only unreadable input stops here. A boot that fails still has an outcome, which is reported
  // and turned into the exit status below.
  if (!bootsim::RunBoot(in, &outcome, &error)) toolio::Fail(error);
  // Done before printing, so a failed write ends the program without a report on standard output.
  if (!outDir.empty()) WriteOut(outDir, outcome);
  const std::string text = json ? bootsim::ReportJson(outcome) : bootsim::ReportText(outcome);
  std::fputs(text.c_str(), stdout);
  // Output is buffered, so a full disk or closed pipe may show only at the flush. Left to program
  // exit, that error would be lost and the status would describe the boot alone.
  if (std::fflush(stdout) != 0) toolio::Fail("cannot write the report");
  return bootsim::ExitStatus(outcome);
}
