// Shared pieces of the Mach-O tests: a sample kernel image, file handles over bytes, and
// running the LLVM object readers and our own tools on files in a scratch folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "efi/efi_guids.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "loader/macho.h"
#include "tests/support/sim_test.h"
#include "tools/lib/macho_writer.h"

namespace machotest {

using macho::Bytes;

// The sample kernel's layout: __TEXT (header page, then code), __DATA (data, then bss).
constexpr uint64_t kBase = 0xFFFFFF8000200000ULL;  // physical 0x200000
constexpr uint64_t kCodeOffset = 0x1000;
constexpr uint64_t kCodeSize = 0x100;
constexpr uint64_t kDataOffset = 0x2000;  // from kBase
constexpr uint64_t kDataFileSize = 0x1800;
constexpr uint64_t kBssSize = 0x1800;
constexpr uint64_t kIdlePml4Offset = 0x2800;  // from kBase, inside __data
constexpr uint32_t kPointerA = 0x100;         // from __DATA: holds the entry address
constexpr uint32_t kPointerB = 0x108;         // from __DATA: holds the address of __data + 0x40
constexpr uint8_t kDataSection = 15;          // __TEXT has __text and 13 empty sections first

inline uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 7 + 1); }

inline void Store64(Bytes &bytes, size_t offset, uint64_t value) { std::memcpy(bytes.data() + offset, &value, 8); }
inline uint64_t Load64(const void *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Load32(const Bytes &bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
inline void Store32(Bytes &bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

// A PIE kernel with symbols (one of them _IdlePML4 in section 15), two local relocations
// and a 64-bit thread state, built at base.
inline macho::Image SampleKernel(uint64_t base = kBase, bool pie = true) {
  macho::Image image;
  image.flags = MH_NOUNDEFS | (pie ? MH_PIE : 0);
  macho::Segment text;
  text.name = "__TEXT";
  text.address = base;
  text.holdsHeader = true;
  text.initialProtection = 5;
  text.data.assign(kCodeOffset + kCodeSize, 0);
  for (uint64_t i = 0; i < kCodeSize; ++i) text.data[kCodeOffset + i] = Pattern(i);
  text.sections.push_back(
      {"__text", base + kCodeOffset, kCodeSize, false, 4, S_ATTR_PURE_INSTRUCTIONS | S_ATTR_SOME_INSTRUCTIONS});
  for (int i = 2; i < kDataSection; ++i)
    text.sections.push_back({"__const" + std::to_string(i), base + kCodeOffset + kCodeSize, 0});
  macho::Segment data;
  data.name = "__DATA";
  data.address = base + kDataOffset;
  data.initialProtection = 3;
  data.data.resize(kDataFileSize);
  for (uint64_t i = 0; i < kDataFileSize; ++i) data.data[i] = Pattern(i + 3);
  Store64(data.data, kPointerA, base + kCodeOffset);
  Store64(data.data, kPointerB, base + kDataOffset + 0x40);
  data.sections.push_back({"__data", data.address, kDataFileSize});
  data.sections.push_back({"__bss", data.address + kDataFileSize, kBssSize, true});
  image.segments = {text, data};
  image.symbols = {
      {"_start", N_SECT | N_EXT, 1, 0, base + kCodeOffset},
      {"_IdlePML4", N_SECT | N_EXT, kDataSection, 0, base + kIdlePml4Offset},
      {"_counter", N_SECT, kDataSection, 0, base + kDataOffset + 0x10},
      {"_main", 0x24 /* a debugging entry (function) */, 1, 0, base + kCodeOffset},
  };
  image.localRelocations = {{static_cast<int32_t>(kPointerA), kDataSection},
                            {static_cast<int32_t>(kPointerB), kDataSection}};
  image.thread = macho::X86ThreadState64(base + kCodeOffset);
  return image;
}

// A 32-bit i386 image with one section, a symbol and a 32-bit thread state.
inline macho::Image SampleI386Image() {
  macho::Image image;
  image.is64 = false;
  image.cpuType = CPU_TYPE_X86;
  image.cpuSubtype = CPU_SUBTYPE_X86_ALL;
  macho::Segment text;
  text.name = "__TEXT";
  text.address = 0x1000;
  text.holdsHeader = true;
  text.data.assign(0x1100, 0xC3);
  text.sections.push_back({"__text", 0x2000, 0x100, false, 0, S_ATTR_PURE_INSTRUCTIONS});
  image.segments = {text};
  image.symbols = {{"_start32", N_SECT | N_EXT, 1, 0, 0x2000}};
  image.thread = macho::X86ThreadState32(0x2000);
  return image;
}

inline Bytes Write(const macho::Image &image, macho::Layout *layout = nullptr) {
  macho::Written written = macho::WriteImage(image);
  EXPECT_TRUE(written.ok()) << written.error;
  if (layout) *layout = written.layout;
  return written.bytes;
}

// A memory file over a pool copy of bytes; the handle owns the copy.
inline FileHandle MemoryFile(const Bytes &bytes) {
  auto *buffer = static_cast<UINT8 *>(PoolAlloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  FileHandle handle;
  FileOpenMemory(&handle, buffer, static_cast<UINT32>(bytes.size()));
  return handle;
}

// A file on a fresh simulated volume, opened through the volume's file protocol.
inline FileHandle VolumeFile(const Bytes &bytes) {
  simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  volume.AddFile("\\kernel", bytes);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(volume.handle, const_cast<EFI_GUID *>(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                                reinterpret_cast<void **>(&fs)),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = nullptr;
  EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
  FileSetBootVolume({root, nullptr});
  FileHandle handle = {};
  EXPECT_EQ(FileOpen("kernel", nullptr, &handle, kFileOpenKernel), EFI_SUCCESS);
  root->Close(root);  // the open file does not need its folder
  FileSetBootVolume({});
  return handle;
}

// Pool blocks the loader's tracked allocator holds right now (pages are not counted).
inline size_t LivePoolRecords() {
  size_t n = 0;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) n += r->poolPointer != nullptr;
  return n;
}

inline const uint8_t *Physical(uint64_t address) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

// ---- files and external programs ---------------------------------------------------------
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/macho-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}
inline void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
inline Bytes ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct ToolRun {
  int status;
  std::string output;  // stdout and stderr
};
inline ToolRun RunTool(const std::string &command) {
  ToolRun run{-1, ""};
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::string MachoTool() { return std::string(DIDA_BINARY_DIR) + "/tools/machotool"; }

// The bytes of one section as `llvm-objdump -s` prints them (" address wwwwwwww ... ascii").
inline Bytes ObjdumpSectionBytes(const std::string &path, const std::string &section) {
  const ToolRun run = RunTool("llvm-objdump -s --section=" + section + " " + path);
  EXPECT_EQ(run.status, 0) << run.output;
  Bytes bytes;
  size_t lineStart = run.output.find("Contents of section ");
  if (lineStart == std::string::npos) return bytes;
  lineStart = run.output.find('\n', lineStart);
  while (lineStart != std::string::npos && lineStart + 1 < run.output.size() && run.output[lineStart + 1] == ' ') {
    const size_t lineEnd = run.output.find('\n', lineStart + 1);
    const std::string line = run.output.substr(lineStart + 2, lineEnd - lineStart - 2);
    const size_t addressEnd = line.find(' ');
    std::string hex;
    for (char c : line.substr(addressEnd + 1, 35))
      if (c != ' ') hex += c;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    lineStart = lineEnd;
  }
  return bytes;
}

inline bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace machotest
