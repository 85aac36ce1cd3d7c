// machotool: builds a 64-bit x86-64 Mach-O kernel image from raw section files or from a
// linked ELF file, optionally wrapped in a universal file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/machotool/elf_input.h"
#include "tools/machotool/kernel_input.h"
#include "tools/lib/tool_io.h"

namespace {

using machotool::Bytes;

constexpr char kUsage[] =
    "usage: machotool --out FILE [options]\n"
    "  --elf FILE                 the allocatable sections of a linked x86-64 ELF file: code and\n"
    "                             read-only data go to __TEXT, writable data to __DATA, .bss is\n"
    "                             zero fill; R_X86_64_RELATIVE relocations become pointers that\n"
    "                             move with the slide\n"
    "  --segment SEG[,SECT]:ADDR:FILE[:SIZE]\n"
    "                             FILE's bytes at virtual ADDR as section SECT of segment SEG\n"
    "                             (default SECT: SEG in lower case); SIZE pads the section with\n"
    "                             zeros, and with FILE empty makes it zero fill\n"
    "  --entry ADDR|SYMBOL        the thread state's instruction pointer (default: the ELF entry)\n"
    "  --symbol NAME[:SEG[,SECT]]:VALUE\n"
    "                             an exported symbol, in the named section or the one holding\n"
    "                             VALUE (absolute when none does)\n"
    "  --elf-symbols              export the ELF file's global symbols as well\n"
    "  --section-ordinal SEG,SECT:N\n"
    "                             make that section number N, with empty sections before it\n"
    "  --rebase ADDR              the 8-byte pointer at ADDR moves with the slide\n"
    "  --pie                      mark the image position-independent (it may be slid)\n"
    "  --filetype execute|kext    the Mach-O file type (default execute)\n"
    "  --file-align N             file alignment of the segments (default 4096)\n"
    "  --universal[=be|le]        wrap the image in a universal file (big-endian by default)\n"
    "  --universal-slice CPU:FILE another processor's image (i386, x86_64, arm64, ppc or a\n"
    "                             number), put before the x86-64 one\n"
    "\n"
    "__TEXT begins with the header and load commands: it starts far enough below its first\n"
    "section for them to fit, so leave that room free in the address space.\n";

// The image is wrapped as it was read; it does not go through BuildKernelImage.
struct ExtraSlice {
  uint32_t cpuType;
  Bytes image;
};

// entry stays text because it may name an ELF symbol, and the ELF file is read after parsing is
// over.
struct Options {
  std::string out;
  std::string elf;
  std::string entry;
  bool elfSymbols = false;
  bool universal = false;
  macho::ByteOrder universalOrder = macho::ByteOrder::Big;
  std::vector<ExtraSlice> extraSlices;
  machotool::KernelInput input;
};

// Die is for the command line (exit 2); what goes wrong building the image is toolio::Fail.
[[noreturn]] void Die(const std::string &message) { toolio::UsageError(message, kUsage); }

// Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is 10. errno is cleared first because
// strtoull sets it on overflow but does not reset it on success. A leading '-' is refused since
// strtoull would turn -1 into the largest value. *value may be overwritten even when the result is
// false.
bool ParseNumber(const std::string &text, uint64_t *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == 0 && text[0] != '-';
}

uint64_t Number(const std::string &text, const std::string &what) {
  uint64_t value = 0;
  if (!ParseNumber(text, &value)) Die("not a number for " + what + ": '" + text + "'");
  return value;
}

// Gives one part more than there are separators and keeps empty ones, so a field can be left out
// but still hold its place: "a::b" gives "a", "" and "b", and empty text gives one empty part.
std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

Bytes ReadFileOrDie(const std::string &path) { return toolio::ReadFileOrFail(path); }

// Changes ASCII letters alone, so the default section name does not depend on the locale.
std::string Lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return text;
}

// SEG[,SECT]
void SegmentAndSection(const std::string &text, std::string *segment, std::string *section) {
  const std::vector<std::string> names = Split(text, ',');
  // "SEG," passes and leaves the section empty, just as "SEG" does.
  if (names.size() > 2 || names[0].empty()) Die("not SEG or SEG,SECT: '" + text + "'");
  *segment = names[0];
  *section = names.size() == 2 ? names[1] : "";
}

// "__DATA:0x1000::64" gives 64 bytes of zero fill, and "__DATA:0x1000:f:64" with a 10-byte f gives
// those bytes and 54 zeros. A path containing ':' cannot be given here, because it would split
// into further parts.
machotool::Piece RawPiece(const std::string &argument) {
  const std::vector<std::string> parts = Split(argument, ':');
  if (parts.size() < 3 || parts.size() > 4) Die("--segment wants SEG[,SECT]:ADDR:FILE[:SIZE], not '" + argument + "'");
  machotool::Piece piece;
  SegmentAndSection(parts[0], &piece.segment, &piece.section);
  if (piece.section.empty()) piece.section = Lower(piece.segment);
  piece.address = Number(parts[1], "--segment address");
  if (!parts[2].empty()) piece.bytes = ReadFileOrDie(parts[2]);
  const uint64_t size = parts.size() == 4 ? Number(parts[3], "--segment size") : piece.bytes.size();
  if (size < piece.bytes.size()) Die("--segment size is smaller than " + parts[2]);
  // Piece::Size() uses zeroFill only while bytes is empty, so one or the other is set. An empty
  // input file with a SIZE becomes zero fill too.
  if (piece.bytes.empty())
    piece.zeroFill = size;
  else
    piece.bytes.resize(size, 0);
  if (piece.Size() == 0) Die("--segment " + argument + " is empty");
  // Decided by the segment alone: a raw __TEXT section gets the instruction flags even if it holds
  // constants.
  piece.code = piece.segment == "__TEXT";
  return piece;
}

machotool::SymbolRequest SymbolSpec(const std::string &argument) {
  const std::vector<std::string> parts = Split(argument, ':');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
    Die("--symbol wants NAME[:SEG[,SECT]]:VALUE, not '" + argument + "'");
  machotool::SymbolRequest symbol;
  symbol.name = parts[0];
  if (parts.size() == 3) SegmentAndSection(parts[1], &symbol.segment, &symbol.section);
  // The value is last in both forms, with or without the section part.
  symbol.value = Number(parts.back(), "--symbol value");
  return symbol;
}

machotool::OrdinalRequest OrdinalSpec(const std::string &argument) {
  const std::vector<std::string> parts = Split(argument, ':');
  if (parts.size() != 2) Die("--section-ordinal wants SEG,SECT:N, not '" + argument + "'");
  machotool::OrdinalRequest request;
  SegmentAndSection(parts[0], &request.segment, &request.section);
  if (request.section.empty()) Die("--section-ordinal needs a section name: '" + argument + "'");
  const uint64_t n = Number(parts[1], "--section-ordinal");
  // Mach-O stores a symbol's section number in one byte, with 0 meaning no section. The check is
  // made on the 64-bit value, before it is narrowed.
  if (n < 1 || n > 255) Die("section numbers run from 1 to 255");
  request.ordinal = static_cast<uint32_t>(n);
  return request;
}

uint32_t CpuType(const std::string &name) {
  if (name == "i386") return CPU_TYPE_X86;
  if (name == "x86_64") return CPU_TYPE_X86_64;
  if (name == "arm64") return CPU_TYPE_ARM64;
  if (name == "ppc") return CPU_TYPE_POWERPC;
  return static_cast<uint32_t>(Number(name, "--universal-slice processor"));
}

uint32_t CpuSubtype(uint32_t cpuType) {
  return cpuType == CPU_TYPE_X86 || cpuType == CPU_TYPE_X86_64 ? CPU_SUBTYPE_X86_ALL : 0;
}

// Files for --segment and --universal-slice are read as their options are met, in command-line
// order, while --elf only records its path. Repeating an option that adds to a list adds another
// entry; for one with a single value, the last wins.
Options Parse(int argc, char **argv) {
  Options o;
  // Moves the caller's i onto the value, so that the loop's own ++i then steps past it.
  auto value = [&](int &i) -> std::string {
    if (i + 1 >= argc) Die(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out") {
      o.out = value(i);
    } else if (arg == "--elf") {
      o.elf = value(i);
    } else if (arg == "--segment") {
      o.input.pieces.push_back(RawPiece(value(i)));
    } else if (arg == "--entry") {
      o.entry = value(i);
    } else if (arg == "--symbol") {
      o.input.symbols.push_back(SymbolSpec(value(i)));
    } else if (arg == "--elf-symbols") {
      o.elfSymbols = true;
    } else if (arg == "--section-ordinal") {
      o.input.ordinals.push_back(OrdinalSpec(value(i)));
    } else if (arg == "--rebase") {
      o.input.rebases.push_back(Number(value(i), "--rebase"));
    } else if (arg == "--pie") {
      o.input.pie = true;
    } else if (arg == "--filetype") {
      const std::string type = value(i);
      if (type == "execute")
        o.input.fileType = MH_EXECUTE;
      else if (type == "kext")
        o.input.fileType = MH_KEXT_BUNDLE;
      else
        Die("--filetype is execute or kext");
    } else if (arg == "--file-align") {
      o.input.fileAlignment = Number(value(i), "--file-align");
      if (o.input.fileAlignment == 0) Die("--file-align must be at least 1");
    } else if (arg == "--universal" || arg == "--universal=be") {
      o.universal = true;
    } else if (arg == "--universal=le") {
      o.universal = true;
      o.universalOrder = macho::ByteOrder::Little;
    } else if (arg == "--universal-slice") {
      const std::string argument = value(i);
      // Splits at the first colon only, so the path itself may contain more of them.
      const size_t colon = argument.find(':');
      if (colon == std::string::npos) Die("--universal-slice wants CPU:FILE");
      o.extraSlices.push_back({CpuType(argument.substr(0, colon)), ReadFileOrDie(argument.substr(colon + 1))});
      // An extra slice implies a universal file, in whichever byte order the --universal options
      // chose.
      o.universal = true;
    } else if (!toolio::StandardOption(arg, kUsage)) {
      Die("unknown argument " + toolio::Printable(arg));
    }
  }
  if (o.out.empty()) Die("--out is needed");
  return o;
}

// Adds the ELF file's sections (and, when asked, its global symbols) to the input.
void AddElf(Options &o, std::vector<machotool::SymbolRequest> *knownSymbols, uint64_t *elfEntry) {
  machotool::ElfContents elf;
  std::string error;
  if (!machotool::ReadElf(ReadFileOrDie(o.elf), &elf, &error)) toolio::Fail(o.elf + ": " + error);
  // ElfSymbol::piece counts from the ELF file's own first piece. After two --segment pieces
  // firstPiece is 2, so the ELF file's piece 0 is found at index 2.
  const size_t firstPiece = o.input.pieces.size();
  o.input.pieces.insert(o.input.pieces.end(), elf.pieces.begin(), elf.pieces.end());
  o.input.rebases.insert(o.input.rebases.end(), elf.rebases.begin(), elf.rebases.end());
  for (const machotool::ElfSymbol &s : elf.symbols) {
    // A symbol without a piece keeps both names empty, so the layout places it by its value.
    machotool::SymbolRequest request{s.name, "", "", s.value};
    if (s.piece >= 0) {
      request.segment = o.input.pieces[firstPiece + s.piece].segment;
      request.section = o.input.pieces[firstPiece + s.piece].section;
    }
    // Takes local symbols as well, so --entry can name one that is not exported.
    knownSymbols->push_back(request);
    if (o.elfSymbols && s.global) o.input.symbols.push_back(request);
  }
  *elfEntry = elf.entry;
}

}  // namespace

int main(int argc, char **argv) {
  toolio::Start("machotool");
  Options o = Parse(argc, argv);
  // Copied before the ELF symbols are added: --symbol names come first and win over an ELF symbol
  // of the same name.
  std::vector<machotool::SymbolRequest> known = o.input.symbols;
  uint64_t elfEntry = 0;
  if (!o.elf.empty()) AddElf(o, &known, &elfEntry);

  if (o.entry.empty()) {
    if (o.elf.empty()) Die("--entry is needed without --elf");
    o.input.entry = elfEntry;
  } else if (!ParseNumber(o.entry, &o.input.entry)) {
    bool found = false;
    // The first match wins when several symbols share the name, as local symbols may.
    for (const machotool::SymbolRequest &s : known)
      if (s.name == o.entry && !found) {
        o.input.entry = s.value;
        found = true;
      }
    if (!found) toolio::Fail("--entry " + o.entry + " is neither an address nor a known symbol");
  }

  macho::Image image;
  std::string error;
  if (!machotool::BuildKernelImage(o.input, &image, &error)) toolio::Fail(error);
  macho::Written written = macho::WriteImage(image);
  if (!written.ok()) toolio::Fail(written.error);
  if (o.universal) {
    std::vector<macho::Slice> slices;
    for (const ExtraSlice &s : o.extraSlices) slices.push_back({s.cpuType, CpuSubtype(s.cpuType), s.image});
    // The built image becomes the last slice, and from here written holds the whole universal file
    // instead of the bare image.
    slices.push_back({CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL, written.bytes});
    written = macho::WriteUniversal(slices, o.universalOrder);
    if (!written.ok()) toolio::Fail(written.error);
  }
  // Comes after the steps that can refuse the input, so those failures leave an existing output
  // file as it was.
  toolio::WriteFileOrFail(o.out, written.bytes);
  return 0;
}
