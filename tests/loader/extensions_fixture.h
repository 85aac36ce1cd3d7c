// The extension tests' setting: bundles on the boot volume, a placed kernel below them, and
// the driver blocks read back from the memory-map entries that announce them.
#pragma once
#include <map>
#include <vector>

#include "loader/extensions.h"
#include "tests/loader/kernel_cache_fixture.h"

namespace extensions_test {

using namespace kernel_cache_test;

constexpr uint64_t kKernelTop = 0x203000;

// An Info.plist; a null required or executable leaves that key out.
inline std::string InfoPlist(const std::string &identifier, const char *required, const char *executable = nullptr,
                             const std::vector<std::string> &libraries = {}) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>" +
      identifier + "</string>\n";
  if (required) text += "\t<key>OSBundleRequired</key>\n\t<string>" + std::string(required) + "</string>\n";
  if (executable) text += "\t<key>CFBundleExecutable</key>\n\t<string>" + std::string(executable) + "</string>\n";
  if (!libraries.empty()) {
    text += "\t<key>OSBundleLibraries</key>\n\t<dict>\n";
    for (const std::string &library : libraries) text += "\t\t<key>" + library + "</key>\n\t\t<string>1.0</string>\n";
    text += "\t</dict>\n";
  }
  return text + "</dict>\n</plist>\n";
}

inline Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// A universal executable: an i386 image in front of the x86-64 one.
inline Bytes UniversalExecutable(const Bytes &x86_64) {
  return macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(3000, 0x33)}, {CPU_TYPE_X86_64, 3, x86_64}})
      .bytes;
}

struct Block {
  uint32_t address = 0, length = 0;  // from the memory-map entry
  DriverBlockHeader header = {};
  std::string plist;  // without its NUL
  std::string path;   // without its NUL
  Bytes executable;
  bool plistNul = false, pathNul = false;
};

// Every "Driver-" entry, by the path its block holds.
inline std::map<std::string, Block> Blocks() {
  std::map<std::string, Block> blocks;
  const DeviceTreeNode *node = DeviceTreeFindNode("/chosen/memory-map", false);
  for (const DeviceTreeProperty *p = node ? node->firstProperty : nullptr; p; p = p->next) {
    const std::string name(p->name);
    if (name.rfind("Driver-", 0) != 0) continue;
    Block b;
    uint32_t words[2];
    std::memcpy(words, p->value, 8);
    b.address = words[0];
    b.length = words[1];
    EXPECT_EQ(
        name, "Driver-" + [&] {
          char hex[20];
          std::snprintf(hex, sizeof hex, "%x", b.address);
          return std::string(hex);
        }());
    const uint8_t *base = machotest::Physical(b.address);
    std::memcpy(&b.header, base, sizeof b.header);
    const DriverBlockHeader &h = b.header;
    EXPECT_EQ(h.plistAddress, b.address + 24);
    EXPECT_EQ(h.pathAddress, b.address + 24 + h.plistLength);
    EXPECT_EQ(b.length, 24 + h.plistLength + h.pathLength + h.executableLength);
    b.plist.assign(reinterpret_cast<const char *>(machotest::Physical(h.plistAddress)), h.plistLength - 1);
    b.plistNul = machotest::Physical(h.plistAddress)[h.plistLength - 1] == 0;
    b.path.assign(reinterpret_cast<const char *>(machotest::Physical(h.pathAddress)), h.pathLength - 1);
    b.pathNul = machotest::Physical(h.pathAddress)[h.pathLength - 1] == 0;
    if (h.executableLength) {
      EXPECT_EQ(h.executableAddress, h.pathAddress + h.pathLength);
      const uint8_t *e = machotest::Physical(h.executableAddress);
      b.executable.assign(e, e + h.executableLength);
    } else {
      EXPECT_EQ(h.executableAddress, 0u);
    }
    blocks[b.path] = b;
  }
  return blocks;
}

class ExtensionsFixture : public KernelCacheFixture {
 protected:
  void SetUp() override {
    KernelCacheFixture::SetUp();
    PrepareMemoryMap();
    UINT64 size = kKernelTop - 0x200000, address = machotest::kBase;
    ASSERT_EQ(KernelMemoryAlloc(&size, &address), 0x200000u);
  }
  // A bundle in folder: with contents its files go into Contents (the executable into
  // Contents\Binary); info empty: no Info.plist.
  void AddBundle(const std::string &folder, const std::string &name, bool contents, const std::string &info,
                 const char *executableName = nullptr, const Bytes &executable = {}) {
    const std::string bundle = folder + "\\" + name;
    const std::string inner = contents ? bundle + "\\Contents" : bundle;
    volume->AddFolder(bundle);
    if (contents) volume->AddFolder(inner);
    if (!info.empty()) volume->AddFile(inner + "\\Info.plist", Text(info));
    if (executableName) volume->AddFile((contents ? inner + "\\Binary\\" : inner + "\\") + executableName, executable);
  }
};

}  // namespace extensions_test
