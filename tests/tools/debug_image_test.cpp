// The loader's debug image: the stripped image's code and data at the same addresses, with
// DWARF that LLVM's symbolizer resolves, so a debugger attached to the running stripped
// image loads its symbols from the debug one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/loader/macho_fixture.h"

namespace {

using machotest::Contains;
using machotest::RunTool;

const std::string kStripped = std::string(DIDA_BINARY_DIR) + "/efi/dida.zur";
const std::string kDebug = std::string(DIDA_BINARY_DIR) + "/efi/dida.debug.zur";

// The section's contents as llvm-objdump prints them, without the file-name line.
std::string SectionDump(const std::string &image, const std::string &section) {
  const machotest::ToolRun run = RunTool("llvm-objdump -s --section=" + section + " " + image);
  EXPECT_EQ(run.status, 0) << run.output;
  const size_t start = run.output.find("Contents of section");
  return start == std::string::npos ? "" : run.output.substr(start);
}

TEST(DebugImage, HoldsTheStrippedImagesCodeAndSymbolizesItsEntry) {
  const machotest::ToolRun headers = RunTool("llvm-readobj --file-headers " + kStripped);
  ASSERT_EQ(headers.status, 0) << headers.output;
  const size_t at = headers.output.find("AddressOfEntryPoint: ");
  const size_t base = headers.output.find("ImageBase: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(base, std::string::npos);
  const unsigned long entry = std::strtoul(headers.output.c_str() + at + 21, nullptr, 0) +
                              std::strtoul(headers.output.c_str() + base + 11, nullptr, 0);

  char address[32];
  std::snprintf(address, sizeof address, "0x%lx", entry);
  const machotest::ToolRun symbol = RunTool(std::string("llvm-symbolizer --obj=") + kDebug + " " + address);
  ASSERT_EQ(symbol.status, 0) << symbol.output;
  EXPECT_TRUE(Contains(symbol.output, "LoaderMain\n")) << symbol.output;
  EXPECT_TRUE(Contains(symbol.output, "boot/main_sequence.cpp:")) << symbol.output;

  for (const char *section : {".text", ".data", ".reloc"}) {
    const std::string stripped = SectionDump(kStripped, section);
    EXPECT_FALSE(stripped.empty()) << section;
    EXPECT_EQ(SectionDump(kDebug, section), stripped) << section << " differs between the two images";
  }
  const machotest::ToolRun sections = RunTool("llvm-objdump -h " + kStripped);
  EXPECT_FALSE(Contains(sections.output, ".debug_")) << "the image firmware loads stays stripped";
  const machotest::ToolRun debugSections = RunTool("llvm-objdump -h " + kDebug);
  EXPECT_TRUE(Contains(debugSections.output, ".debug_info")) << debugSections.output;
  EXPECT_TRUE(Contains(debugSections.output, ".debug_line")) << debugSections.output;
}

}  // namespace
