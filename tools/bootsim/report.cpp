// Both output forms are built from one list of facts, so the text and the JSON never
// disagree; the record and the tree are shown as dtdump shows them.
#include "tools/bootsim/report.h"

#include <cstdio>
#include <cstring>

#include "state/boot_mode.h"
#include "state/boot_observer.h"
#include "handoff/boot_args.h"
#include "tests/simfw/simfw.h"
#include "tools/dtdump/boot_args_text.h"
#include "tools/dtdump/flat_tree_text.h"

namespace bootsim {
namespace {

// digits is a minimum, filled with zeros: Hex(5, 8) gives "0x00000005", while a wider value is
// printed whole. The buffer fits as long as digits stays at 16 or below, as in the calls here.
std::string Hex(uint64_t v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return text;
}

// The table is indexed by the status code without its error bit, so the order of the names is what
// matters; a name put in the middle would shift all that follow. Slot 0 is null because success is
// answered separately.
const char *StatusName(EFI_STATUS status) {
  static const char *const kErrors[] = {nullptr,
                                        "EFI_LOAD_ERROR",
                                        "EFI_INVALID_PARAMETER",
                                        "EFI_UNSUPPORTED",
                                        "EFI_BAD_BUFFER_SIZE",
                                        "EFI_BUFFER_TOO_SMALL",
                                        "EFI_NOT_READY",
                                        "EFI_DEVICE_ERROR",
                                        "EFI_WRITE_PROTECTED",
                                        "EFI_OUT_OF_RESOURCES",
                                        "EFI_VOLUME_CORRUPTED",
                                        "EFI_VOLUME_FULL",
                                        "EFI_NO_MEDIA",
                                        "EFI_MEDIA_CHANGED",
                                        "EFI_NOT_FOUND",
                                        "EFI_ACCESS_DENIED",
                                        "EFI_NO_RESPONSE",
                                        "EFI_NO_MAPPING",
                                        "EFI_TIMEOUT",
                                        "EFI_NOT_STARTED",
                                        "EFI_ALREADY_STARTED",
                                        "EFI_ABORTED",
                                        "EFI_ICMP_ERROR",
                                        "EFI_TFTP_ERROR",
                                        "EFI_PROTOCOL_ERROR",
                                        "EFI_INCOMPATIBLE_VERSION",
                                        "EFI_SECURITY_VIOLATION",
                                        "EFI_CRC_ERROR",
                                        "EFI_END_OF_MEDIA"};
  if (status == EFI_SUCCESS) return "EFI_SUCCESS";
  const EFI_STATUS code = status & ~EFI_ERROR_BIT;
  // The error bit is required because warnings use the same small numbers: a warning with code 2
  // must not be shown as EFI_INVALID_PARAMETER. Such a status has no name here, and Status prints
  // only its number.
  if ((status & EFI_ERROR_BIT) && code < sizeof kErrors / sizeof kErrors[0] && kErrors[code]) return kErrors[code];
  return nullptr;
}

std::string Status(EFI_STATUS status) {
  const char *name = StatusName(status);
  return Hex(status, 8) + (name ? std::string(" ") + name : "");
}

// Prints the optional parts only when they say something; 0x07FF is UEFI's value for an
// unspecified time zone. The nanoseconds are not padded, hence the "ns": ".5ns" means five
// nanoseconds, not half a second.
std::string Time(const EFI_TIME &t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  std::string s = text;
  if (t.Nanosecond) s += "." + std::to_string(t.Nanosecond) + "ns";
  if (t.TimeZone != 0x07FF) s += " zone " + std::to_string(t.TimeZone);
  if (t.Daylight) s += " daylight " + std::to_string(t.Daylight);
  return s;
}

struct FlagName {
  UINT32 bit;
  const char *name;
};
// The order here is the order of the names in both reports. A bit without an entry is still
// reported, as a number.
constexpr FlagName kBootModeNames[] = {
    {BOOT_MODE_SAFE, "safe"},
    {BOOT_MODE_VERBOSE, "verbose"},
    {BOOT_MODE_NETWORK, "network"},
    {BOOT_MODE_CUSTOM_KERNEL, "custom-kernel"},
    {BOOT_MODE_SINGLE_USER, "single-user"},
    {BOOT_MODE_GRAPHICS, "graphics"},
    {BOOT_MODE_FIRMWARE_RECOVERY, "firmware-recovery"},
    {BOOT_MODE_AUX_PARTITION, "aux-partition"},
    {BOOT_MODE_VOLUME_UNLOCKED, "volume-unlocked"},
    {BOOT_MODE_RECOVERY_REQUESTED, "recovery-requested"},
    {BOOT_MODE_RECOVERY_VOLUME, "recovery-volume"},
    {BOOT_MODE_HIBERNATE_RESUME, "hibernate-resume"},
    {BOOT_MODE_SLIDE, "slide"},
    {BOOT_MODE_NO_PANIC_DIALOG, "no-panic-dialog"},
    {BOOT_MODE_INSTALLER, "installer"},
};

// Lists the names of the set bits, then puts the bits no entry covers into one hexadecimal item,
// so that no set bit goes unreported. A mode of 0 gives an empty list.
std::vector<std::string> BootModeNames(UINT32 mode) {
  std::vector<std::string> names;
  UINT32 known = 0;
  for (const FlagName &f : kBootModeNames) {
    known |= f.bit;
    if (mode & f.bit) names.push_back(f.name);
  }
  if (mode & ~known) names.push_back(Hex(mode & ~known, 8));
  return names;
}

// The words go into both the text and the JSON, so changing one changes both outputs. A value
// outside the list gives "?" rather than failing the report.
const char *Verdict(uint32_t verdict) {
  switch (verdict) {
    case KERNEL_CACHE_MISSING:
      return "missing";
    case KERNEL_CACHE_STALE:
      return "stale";
    case KERNEL_CACHE_NAMED:
      return "named";
    case KERNEL_CACHE_FRESH:
      return "fresh";
    case KERNEL_CACHE_UNCHECKED:
      return "unchecked";
    case KERNEL_CACHE_FAILED:
      return "failed";
  }
  return "?";
}

const char *FolderKind(uint32_t kind) {
  switch (kind) {
    case BOOT_FOLDER_VOLUME_ROOT:
      return "volume root";
    case BOOT_FOLDER_AUX:
      return "auxiliary boot folder";
    case BOOT_FOLDER_WIPE_KEY:
      return "the loader's folder, which holds the wipe-key file";
    case BOOT_FOLDER_LOAD_FILE:
      return "load-file device";
  }
  return "?";
}

// The panic notice changes the meaning of one source only: in a line assembled again, words marked
// as load options come from the line that stood before the notice.
const char *Source(uint32_t source, bool again) {
  switch (source) {
    case COMMAND_LINE_LOAD_OPTIONS:
      return again ? "the line before the panic notice" : "load options";
    case COMMAND_LINE_BOOT_ARGS:
      return "boot-args";
    case COMMAND_LINE_CONFIGURATION:
      return "configuration";
    case COMMAND_LINE_BOOT_MODE:
      return "boot mode";
  }
  return "?";
}

// ReportText leaves out an outcome of 0, while ReportJson writes the result of this function for
// every word.
const char *WordOutcome(uint32_t outcome) {
  switch (outcome) {
    case COMMAND_LINE_WORD_TAKEN:
      return "taken";
    case COMMAND_LINE_WORD_REPEATED:
      return "repeated, left out";
    case COMMAND_LINE_WORD_NO_ROOM:
      return "no room, left out";
  }
  return "?";
}

// The sentence for the text report; EndingName gives the fixed word for the JSON. A new ending has
// to be added to both and to ExitStatus.
std::string EndingText(const Outcome &o) {
  switch (o.ending) {
    case Ending::KernelEntered:
      return "kernel entered at " + Hex(o.entry, 8);
    case Ending::Returned:
      return "loader returned " + Status(o.status);
    case Ending::Reset:
      return "reset with " + Status(o.status) + (o.detail.empty() ? "" : ": " + o.detail);
    case Ending::Halted:
      return "processor halted";
    case Ending::SimulationStopped:
      return "simulation stopped: " + o.detail;
  }
  return "?";
}

// The status is added only for a failed candidate, though the JSON carries it for each one.
// haveReference covers both the reference and the expected time, while the cache's own time has
// its own flag.
std::string CandidateText(const CacheCandidate &c) {
  std::string s = c.path + ": " + Verdict(c.verdict);
  if (c.verdict == KERNEL_CACHE_FAILED) s += " " + Status(c.status);
  if (c.haveCacheTime) s += ", cache " + Time(c.cacheTime);
  if (c.haveReference) s += ", expected " + Time(c.expected) + " (one second after " + Time(c.reference) + ")";
  return s;
}

std::string CommandLine(const Outcome &o) {
  // The record is read through a BootArgs pointer, so a shorter one gives an empty line.
  // BootArgsToText is less strict and also accepts a record without its reserved tail.
  if (o.record.size() < sizeof(BootArgs)) return "";
  const auto *args = reinterpret_cast<const BootArgs *>(o.record.data());
  // strnlen keeps the read inside the field when the line fills it and no NUL follows.
  return std::string(reinterpret_cast<const char *>(args->commandLine),
                     strnlen(reinterpret_cast<const char *>(args->commandLine), sizeof args->commandLine));
}

// The fields of a UEFI memory descriptor that the report prints, copied out so that nothing
// depends on the alignment of the map's bytes.
struct MapEntry {
  uint32_t type;
  uint64_t physical, virtualStart, pages, attribute;
};
// Walks the captured map by the descriptor size that the loader put in the record, not by the size
// of a C structure, since UEFI allows descriptors to be larger than the fields known here. With a
// step of 48, a map of 96 bytes gives entries at 0 and 48.
std::vector<MapEntry> MemoryMap(const Outcome &o) {
  std::vector<MapEntry> map;
  if (o.record.size() < sizeof(BootArgs)) return map;
  const auto *args = reinterpret_cast<const BootArgs *>(o.record.data());
  const size_t step = args->memoryMapDescriptorSize;
  // Each entry is read up to byte 40. A smaller step would make entries overlap, and a step of 0
  // would never end the loop.
  if (step < 40) return map;
  for (size_t at = 0; at + 40 <= o.memoryMap.size(); at += step) {
    const uint8_t *d = o.memoryMap.data() + at;
    MapEntry e{};
    // The type takes 4 bytes and is followed by 4 bytes of padding, so the physical address starts
    // at 8.
    std::memcpy(&e.type, d, 4);
    std::memcpy(&e.physical, d + 8, 8);
    std::memcpy(&e.virtualStart, d + 16, 8);
    std::memcpy(&e.pages, d + 24, 8);
    std::memcpy(&e.attribute, d + 32, 8);
    map.push_back(e);
  }
  return map;
}

// One record as reported. The offset is where it was found in the area, and crc32 is computed here
// from the record's data, not read from it.
struct KeyRecord {
  uint32_t offset, next, type, kind, length, crc32;
  std::string uuid;
};
// The key store's records, followed from the first by their next offsets; a record that
// points outside the area or backwards ends the walk.
std::vector<KeyRecord> KeyStore(const Outcome &o) {
  std::vector<KeyRecord> records;
  const Bytes &k = o.keyStore;
  for (uint32_t at = 0; at + 48 <= k.size();) {
    KeyRecord r{};
    r.offset = at;
    std::memcpy(&r.next, &k[at], 4);
    std::memcpy(&r.type, &k[at + 4], 4);
    std::memcpy(&r.kind, &k[at + 8], 4);
    // Each byte becomes two digits with the "0x" cut off, so the uuid is 32 upper-case digits
    // without dashes, in stored order.
    for (int i = 0; i < 16; ++i) r.uuid += Hex(k[at + 12 + i], 2).substr(2);
    std::memcpy(&r.length, &k[at + 44], 4);
    // A record whose data would run past the area is not reported and ends the walk; the records
    // before it are kept.
    if (r.length > k.size() - at - 48) break;
    r.crc32 = simfw::Crc32(&k[at + 48], r.length);
    records.push_back(r);
    // A next of 0 marks the last record. Offsets have to grow, otherwise two records pointing at
    // each other would keep the loop going forever.
    if (!r.next || r.next <= at) break;
    at = r.next;
  }
  return records;
}

// No tree gives an empty string, and a tree that cannot be decoded gives a line with the reason in
// its place, so one bad part does not cost the rest of the report. RecordText does the same for
// the record.
std::string TreeText(const Outcome &o) {
  std::string text, error;
  if (o.tree.empty()) return "";
  if (!FlatTreeToText(o.tree, &text, &error)) return "(not a valid tree: " + error + ")\n";
  return text;
}

std::string RecordText(const Outcome &o) {
  std::string text, error;
  if (o.record.empty()) return "";
  if (!BootArgsToText(o.record, &text, &error)) return "(not a valid record: " + error + ")\n";
  return text;
}

// Puts by before each line and ends each with a newline, even when the last had none: "a\nb"
// becomes two full lines. A newline at the very end adds no empty line, and an empty text stays
// empty.
std::string Indent(const std::string &text, const std::string &by) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the console's line ends
    out += by + line + "\n";
    start = end + 1;
  }
  return out;
}

std::string Json(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += static_cast<char>(c);
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// Partition 0 means that no partition number applies, and the text then says "the volume".
std::string FolderText(const Outcome &o) {
  if (!o.haveFolder) return "none chosen";
  std::string s = o.folderPartition ? "partition " + std::to_string(o.folderPartition) : "the volume";
  if (!o.folderName.empty()) s += ", folder " + o.folderName;
  return s + " (" + FolderKind(o.folderKind) + ")";
}

const char *EndingName(const Outcome &o) {
  switch (o.ending) {
    case Ending::KernelEntered:
      return "kernel-entered";
    case Ending::Returned:
      return "returned";
    case Ending::Reset:
      return "reset";
    case Ending::Halted:
      return "halted";
    case Ending::SimulationStopped:
      return "simulation-stopped";
  }
  return "?";
}

}  // namespace

// Each kind of ending has its own number so that scripts can tell them apart without reading the
// report. A value outside the enumeration counts as a stopped simulation.
int ExitStatus(const Outcome &o) {
  switch (o.ending) {
    case Ending::KernelEntered:
      return 0;
    case Ending::Returned:
      return 3;
    case Ending::Reset:
      return 4;
    case Ending::Halted:
      return 5;
    case Ending::SimulationStopped:
      return 6;
  }
  return 6;
}

// Builds the text section by section, in a fixed order. What the loader did comes first and is
// printed for every ending; what it handed to the kernel follows only if the kernel was entered.
std::string ReportText(const Outcome &o) {
  std::string s;
  s += "ending: " + EndingText(o) + "\n";
  for (const std::string &m : o.misuse) s += "firmware misuse: " + m + "\n";
  s += "console:\n" + Indent(o.console, "  | ");
  std::string names;
  for (const std::string &n : BootModeNames(o.bootMode)) names += " " + n;
  s += "boot mode: " + Hex(o.bootMode, 8) + names + "\n";
  s += "boot folder: " + FolderText(o) + "\n";
  s += "kernel cache:\n";
  for (const CacheCandidate &c : o.candidates) s += "  " + CandidateText(c) + "\n";
  // Whether the cache was tried is asked first, because cacheStatus is only reported for a cache
  // that was tried.
  if (!o.cacheTried)
    s += "  not tried\n";
  else if (o.cacheStatus == EFI_SUCCESS)
    s += "  loaded: the kernel comes from the cache\n";
  else
    s += "  not loaded: " + Status(o.cacheStatus) + "\n";
  s += "command line: \"" + CommandLine(o) + "\"\n";
  // Remembers whether the previous word was from the second assembly, so the heading is printed
  // once where the words change over: for first, first, again, again it stands before the third
  // word.
  bool again = false;
  for (const CommandLineWord &w : o.words) {
    if (w.again && !again) s += "  assembled again after the panic notice:\n";
    again = w.again;
    s += "  " + w.word + "  from " + Source(w.source, w.again) +
         (w.outcome ? std::string(", ") + WordOutcome(w.outcome) : "") + "\n";
  }
  // The hand-over is printed only for an entered kernel. ReportJson has no such exit and writes
  // these keys for each ending, empty if there is nothing to show.
  if (o.ending != Ending::KernelEntered) return s;
  s += "boot arguments:\n" + Indent(RecordText(o), "  ");
  s += "device tree:\n" + Indent(TreeText(o), "  ");
  s += "memory map:\n";
  int index = 0;
  for (const MapEntry &e : MemoryMap(o))
    s += "  " + std::to_string(index++) + " type=" + std::to_string(e.type) + " physical=" + Hex(e.physical, 16) +
         " virtual=" + Hex(e.virtualStart, 16) + " pages=" + Hex(e.pages, 16) + " attribute=" + Hex(e.attribute, 16) +
         "\n";
  s += "key store:" + std::string(o.keyStore.empty() ? " empty" : "") + "\n";
  for (const KeyRecord &r : KeyStore(o))
    s += "  offset=" + std::to_string(r.offset) + " next=" + std::to_string(r.next) +
         " type=" + std::to_string(r.type) + " kind=" + std::to_string(r.kind) + " uuid=" + r.uuid +
         " length=" + std::to_string(r.length) + " crc32=" + Hex(r.crc32, 8) + "\n";
  return s;
}

// Builds the same facts as one JSON object by joining strings, so every comma is placed by hand.
// Addresses and status values go out as strings, since JSON has no hexadecimal numbers; counts,
// offsets and types stay plain numbers.
std::string ReportJson(const Outcome &o) {
  std::string s = "{\n";
  s += "  \"ending\": " + Json(EndingName(o)) + ",\n";
  s += "  \"status\": " + Json(Hex(o.status, 8)) + ",\n";
  // The keys stay in place for every ending: detail is blank when the kernel was entered, and
  // entry is blank when it was not.
  s += "  \"detail\": " + Json(o.ending == Ending::KernelEntered ? "" : o.detail) + ",\n";
  s += "  \"entry\": " + Json(o.ending == Ending::KernelEntered ? Hex(o.entry, 8) : "") + ",\n";
  s += "  \"misuse\": [";
  for (size_t i = 0; i < o.misuse.size(); ++i) s += (i ? ", " : "") + Json(o.misuse[i]);
  s += "],\n  \"console\": " + Json(o.console) + ",\n";
  s += "  \"bootMode\": {\"value\": " + Json(Hex(o.bootMode, 8)) + ", \"flags\": [";
  const auto names = BootModeNames(o.bootMode);
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + Json(names[i]);
  s += "]},\n";
  s += "  \"bootFolder\": ";
  if (o.haveFolder)
    s += "{\"partition\": " + std::to_string(o.folderPartition) + ", \"folder\": " + Json(o.folderName) +
         ", \"kind\": " + Json(FolderKind(o.folderKind)) + "},\n";
  else
    s += "null,\n";
  s += "  \"kernelCache\": {\"candidates\": [";
  for (size_t i = 0; i < o.candidates.size(); ++i) {
    const CacheCandidate &c = o.candidates[i];
    // The separator is made a std::string first because two string literals cannot be joined with
    // +. It is empty for the first element, so no comma leads the list.
    s += std::string(i ? ", " : "") + "{\"path\": " + Json(c.path) + ", \"verdict\": " + Json(Verdict(c.verdict)) +
         ", \"status\": " + Json(Hex(c.status, 8));
    // Times that are not known are left out altogether, so a reader has to test for these keys
    // rather than expect null.
    if (c.haveCacheTime) s += ", \"cacheTime\": " + Json(Time(c.cacheTime));
    if (c.haveReference)
      s += ", \"referenceTime\": " + Json(Time(c.reference)) + ", \"expectedTime\": " + Json(Time(c.expected));
    s += "}";
  }
  s += "], \"tried\": " + std::string(o.cacheTried ? "true" : "false") +
       ", \"status\": " + Json(o.cacheTried ? Hex(o.cacheStatus, 8) : "") + "},\n";
  s += "  \"commandLine\": {\"text\": " + Json(CommandLine(o)) + ", \"words\": [";
  for (size_t i = 0; i < o.words.size(); ++i)
    s += std::string(i ? ", " : "") + "{\"word\": " + Json(o.words[i].word) +
         ", \"source\": " + Json(Source(o.words[i].source, o.words[i].again)) +
         ", \"outcome\": " + Json(WordOutcome(o.words[i].outcome)) +
         ", \"afterPanicNotice\": " + (o.words[i].again ? "true" : "false") + "}";
  s += "]},\n";
  // The record and the tree are the same multi-line texts as in the text report, each held in one
  // string with its newlines escaped.
  s += "  \"bootArguments\": " + Json(RecordText(o)) + ",\n";
  s += "  \"deviceTree\": " + Json(TreeText(o)) + ",\n";
  s += "  \"memoryMap\": [";
  const auto map = MemoryMap(o);
  for (size_t i = 0; i < map.size(); ++i)
    s += std::string(i ? ", " : "") + "{\"type\": " + std::to_string(map[i].type) +
         ", \"physical\": " + Json(Hex(map[i].physical, 16)) + ", \"virtual\": " + Json(Hex(map[i].virtualStart, 16)) +
         ", \"pages\": " + Json(Hex(map[i].pages, 16)) + ", \"attribute\": " + Json(Hex(map[i].attribute, 16)) + "}";
  s += "],\n  \"keyStore\": [";
  const auto keys = KeyStore(o);
  for (size_t i = 0; i < keys.size(); ++i)
    s += std::string(i ? ", " : "") + "{\"offset\": " + std::to_string(keys[i].offset) +
         ", \"next\": " + std::to_string(keys[i].next) + ", \"type\": " + std::to_string(keys[i].type) +
         ", \"kind\": " + std::to_string(keys[i].kind) + ", \"uuid\": " + Json(keys[i].uuid) +
         ", \"length\": " + std::to_string(keys[i].length) + ", \"crc32\": " + Json(Hex(keys[i].crc32, 8)) + "}";
  s += "]\n}\n";
  return s;
}

}  // namespace bootsim
