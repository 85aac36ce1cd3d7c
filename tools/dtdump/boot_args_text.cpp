#include "tools/dtdump/boot_args_text.h"

#include <cinttypes>
#include <cstdio>

namespace {

enum class Kind { Decimal, Hex, Text, Words };

struct Field {
  size_t offset;
  size_t size;
  const char *name;
  Kind kind;
};

// The record's layout, version 2.
constexpr Field kFields[] = {
    {0, 2, "revision", Kind::Decimal},
    {2, 2, "version", Kind::Decimal},
    {4, 1, "addressBits", Kind::Decimal},
    {6, 2, "flags", Kind::Hex},
    {8, 1024, "commandLine", Kind::Text},
    {1032, 4, "memoryMapAddress", Kind::Hex},
    {1036, 4, "memoryMapSize", Kind::Decimal},
    {1040, 4, "memoryMapDescriptorSize", Kind::Decimal},
    {1044, 4, "memoryMapDescriptorVersion", Kind::Decimal},
    {1048, 24, "video", Kind::Words},
    {1072, 4, "deviceTreeAddress", Kind::Hex},
    {1076, 4, "deviceTreeLength", Kind::Decimal},
    {1080, 4, "kernelAddress", Kind::Hex},
    {1084, 4, "kernelSize", Kind::Hex},
    {1088, 4, "runtimePageStart", Kind::Hex},
    {1092, 4, "runtimePageCount", Kind::Decimal},
    {1096, 8, "runtimeVirtualPageStart", Kind::Hex},
    {1104, 4, "systemTableAddress", Kind::Hex},
    {1108, 4, "kernelSlide", Kind::Hex},
    {1120, 4, "keyStoreAddress", Kind::Hex},
    {1124, 4, "keyStoreSize", Kind::Decimal},
    {1144, 8, "physicalMemorySize", Kind::Decimal},
    {1152, 8, "fsbFrequency", Kind::Decimal},
    {1160, 8, "pciConfigBase", Kind::Hex},
    {1168, 4, "pciStartBus", Kind::Decimal},
    {1172, 4, "pciEndBus", Kind::Decimal},
    {1176, 4, "csrActiveConfig", Kind::Hex},
    {1180, 4, "csrCapabilities", Kind::Hex},
};
constexpr size_t kRecordFieldsEnd = 1188;

uint64_t Read(const std::vector<uint8_t> &b, size_t offset, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

}  // namespace

bool BootArgsToText(const std::vector<uint8_t> &bytes, std::string *text, std::string *error) {
  text->clear();
  if (bytes.size() < kRecordFieldsEnd) {
    *error = "a boot-arguments record has at least " + std::to_string(kRecordFieldsEnd) + " bytes, this has " +
             std::to_string(bytes.size());
    return false;
  }
  char line[160];
  for (const Field &f : kFields) {
    switch (f.kind) {
      case Kind::Decimal:
        std::snprintf(line, sizeof line, "%s = %" PRIu64 "\n", f.name, Read(bytes, f.offset, f.size));
        *text += line;
        break;
      case Kind::Hex:
        std::snprintf(line, sizeof line, "%s = 0x%0*" PRIx64 "\n", f.name, static_cast<int>(f.size * 2),
                      Read(bytes, f.offset, f.size));
        *text += line;
        break;
      case Kind::Text: {
        size_t n = 0;
        while (n < f.size && bytes[f.offset + n]) ++n;
        *text += std::string(f.name) + " = \"" +
                 std::string(reinterpret_cast<const char *>(&bytes[f.offset]), n) + "\"" +
                 (n == f.size ? " (no NUL)" : "") + "\n";
        break;
      }
      case Kind::Words: {
        // base, mode (1 graphics, 2 text), bytes per row, width, height, bits per pixel
        std::snprintf(line, sizeof line, "%s = base 0x%08" PRIx64 " mode %" PRIu64 " rowBytes %" PRIu64
                      " width %" PRIu64 " height %" PRIu64 " depth %" PRIu64 "\n",
                      f.name, Read(bytes, f.offset, 4), Read(bytes, f.offset + 4, 4), Read(bytes, f.offset + 8, 4),
                      Read(bytes, f.offset + 12, 4), Read(bytes, f.offset + 16, 4), Read(bytes, f.offset + 20, 4));
        *text += line;
        break;
      }
    }
  }
  return true;
}
