/*
 * Turns the bytes of a boot-arguments record into text, one "name = value" line for each listed
 * field. A table built from the BootArgs structure gives each field's place, size and form, and
 * BootArgsToText walks it in order. Before that it checks the size and then the revision and
 * version, since the offsets hold for one layout only. Numbers are put together from single bytes,
 * so the input needs no alignment.
 */
#include "tools/dtdump/boot_args_text.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "handoff/boot_args.h"
#include "tools/lib/tool_io.h"

namespace {

// How a field is printed. Decimal and Hex fields pass through Read as one number and so may be at
// most 8 bytes wide; Words is laid out for the six 32-bit words of video.
enum class Kind { Decimal, Hex, Text, Words };

struct Field {
  size_t offset;
  size_t size;
  const char *name;
  Kind kind;
};

// The member's name supplies the offset, the size and the printed label, so renaming a member of
// BootArgs also changes the output.
#define FIELD(name, kind) \
  { offsetof(BootArgs, name), sizeof(BootArgs::name), #name, kind }

// The record's layout, version 2, as the loader writes it.
constexpr Field kFields[] = {
    FIELD(revision, Kind::Decimal),
    FIELD(version, Kind::Decimal),
    FIELD(addressBits, Kind::Decimal),
    FIELD(flags, Kind::Hex),
    FIELD(commandLine, Kind::Text),
    FIELD(memoryMapAddress, Kind::Hex),
    FIELD(memoryMapSize, Kind::Decimal),
    FIELD(memoryMapDescriptorSize, Kind::Decimal),
    FIELD(memoryMapDescriptorVersion, Kind::Decimal),
    FIELD(video, Kind::Words),
    FIELD(deviceTreeAddress, Kind::Hex),
    FIELD(deviceTreeLength, Kind::Decimal),
    FIELD(kernelAddress, Kind::Hex),
    FIELD(kernelSize, Kind::Hex),
    FIELD(runtimePageStart, Kind::Hex),
    FIELD(runtimePageCount, Kind::Decimal),
    FIELD(runtimeVirtualPageStart, Kind::Hex),
    FIELD(systemTableAddress, Kind::Hex),
    FIELD(kernelSlide, Kind::Hex),
    FIELD(keyStoreAddress, Kind::Hex),
    FIELD(keyStoreSize, Kind::Decimal),
    FIELD(physicalMemorySize, Kind::Decimal),
    FIELD(fsbFrequency, Kind::Decimal),
    FIELD(pciConfigBase, Kind::Hex),
    FIELD(pciStartBus, Kind::Decimal),
    FIELD(pciEndBus, Kind::Decimal),
    FIELD(csrActiveConfig, Kind::Hex),
    FIELD(csrCapabilities, Kind::Hex),
};
#undef FIELD
// Up to the last word the loader writes.
constexpr size_t kRecordFieldsEnd = offsetof(BootArgs, reserved1188);

// Reads little-endian, last byte first: bytes 02 01 give 0x0102. It checks no bounds and relies on
// the size test in BootArgsToText.
uint64_t Read(const std::vector<uint8_t> &b, size_t offset, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

}  // namespace

bool BootArgsToText(const std::vector<uint8_t> &bytes, std::string *text, std::string *error) {
  text->clear();
  // The reserved tail may be missing, but nothing before it.
  if (bytes.size() < kRecordFieldsEnd) {
    *error = "a boot-arguments record has at least " + std::to_string(kRecordFieldsEnd) + " bytes, this has " +
             std::to_string(bytes.size());
    return false;
  }
  if (bytes.size() > sizeof(BootArgs)) {
    *error = "a boot-arguments record is one page of " + std::to_string(sizeof(BootArgs)) + " bytes, this has " +
             std::to_string(bytes.size());
    return false;
  }
  const uint64_t revision = Read(bytes, offsetof(BootArgs, revision), 2);
  const uint64_t version = Read(bytes, offsetof(BootArgs, version), 2);
  if (revision != kBootArgsRevision || version != kBootArgsVersion) {
    *error = "not a boot-arguments record: revision " + std::to_string(revision) + " version " +
             std::to_string(version) + ", the loader writes revision " + std::to_string(kBootArgsRevision) +
             " version " + std::to_string(kBootArgsVersion);
    return false;
  }
  // Long enough for the number lines. The command line is added through std::string instead, so
  // this buffer cannot cut it short.
  char line[160];
  for (const Field &f : kFields) {
    switch (f.kind) {
      case Kind::Decimal:
        std::snprintf(line, sizeof line, "%s = %" PRIu64 "\n", f.name, Read(bytes, f.offset, f.size));
        *text += line;
        break;
      case Kind::Hex:
        // Two digits for each byte show the field's width: 0x1000 in a 4-byte field prints as
        // 0x00001000.
        std::snprintf(line, sizeof line, "%s = 0x%0*" PRIx64 "\n", f.name, static_cast<int>(f.size * 2),
                      Read(bytes, f.offset, f.size));
        *text += line;
        break;
      // Stops at the NUL or at the field's end, and says so when the text fills the field without
      // one.
      case Kind::Text: {
        size_t n = 0;
        while (n < f.size && bytes[f.offset + n]) ++n;
        *text += std::string(f.name) + " = \"" +
                 toolio::Printable(std::string(reinterpret_cast<const char *>(&bytes[f.offset]), n)) + "\"" +
                 (n == f.size ? " (no NUL)" : "") + "\n";
        break;
      }
      case Kind::Words: {
        // base, mode (1 graphics, 2 text), bytes per row, width, height, bits per pixel
        std::snprintf(line, sizeof line,
                      "%s = base 0x%08" PRIx64 " mode %" PRIu64 " rowBytes %" PRIu64 " width %" PRIu64
                      " height %" PRIu64 " depth %" PRIu64 "\n",
                      f.name, Read(bytes, f.offset, 4), Read(bytes, f.offset + 4, 4), Read(bytes, f.offset + 8, 4),
                      Read(bytes, f.offset + 12, 4), Read(bytes, f.offset + 16, 4), Read(bytes, f.offset + 20, 4));
        *text += line;
        break;
      }
    }
  }
  return true;
}
