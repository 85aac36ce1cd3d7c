// The boot-arguments tests' setting: a device tree with /efi/platform, a placed kernel,
// boot-file settings, a configuration, a boot disk; and dtdump over a finished record.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot_options.h"
#include "boot/boot_options_steps.h"
#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "handoff/boot_args.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "plist/plist.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace boot_args_test {

using namespace handoff_test;

constexpr uint64_t kKernelVirtual = 0xFFFFFF8000200000ull;
constexpr uint64_t kKernelPhysical = 0x200000;
constexpr uint64_t kKernelSize = 0x3000;

inline EFI_DEVICE_PATH_PROTOCOL *KeepPath(const Bytes &bytes) {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(simfw::KeepBytes(bytes));
}

class BootArgsFixture : public SimTest {
 protected:
  void SetUp() override { Restart(); }

  // A fresh firmware with the kernel's first block at kernelVirtual.
  void Restart(uint64_t kernelVirtual = kKernelVirtual, bool platformNode = true) {
    simfw::Reset();
    args = nullptr;
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    if (platformNode) ASSERT_EQ(PublishPlatformNode(), EFI_SUCCESS);
    UINT64 size = kKernelSize, address = kernelVirtual;
    ASSERT_EQ(KernelMemoryAlloc(&size, &address), kernelVirtual & 0x3FFFFFFF);
    devicePath = KeepPath(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    loaderPath = KeepPath(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End());
    deviceHandle = simfw::NewHandle();
    SetBootFiles("System\\Library\\Caches\\kernelcache", "System\\Library\\Kernels\\kernel");
  }

  static void SetBootFiles(const char *cache, const char *kernel) {
    BootFileSettings &settings = BootFileSettingsForGathering();
    ReplaceSettingText(settings.kernelCachePath, cache ? StrDup(cache) : nullptr);
    ReplaceSettingText(settings.kernelPath, kernel ? StrDup(kernel) : nullptr);
  }

  // The configuration dictionary from a plist body (the members of the root dict).
  static void SetConfig(const std::string &members) {
    std::string text = "<plist version=\"1.0\"><dict>" + members + "</dict></plist>";
    ASSERT_EQ(PlistParse(text.data(), nullptr), EFI_SUCCESS) << text;
  }

  EFI_STATUS Create(const char *commandLine = " -v") {
    return BootArgsCreate(devicePath, loaderPath, deviceHandle, commandLine, &args);
  }

  BootArgs *args = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *loaderPath = nullptr;
  EFI_HANDLE deviceHandle = nullptr;
};

inline std::string AsText(const Bytes *value) {
  if (!value) return "<absent>";
  return std::string(value->begin(), value->end());
}

// A text as a property holds it, with its NUL.
inline std::string WithNul(const std::string &text) { return text + std::string(1, '\0'); }

inline Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The property as the node holds it (the first of that name), or null.
inline const DeviceTreeProperty *FindProperty(const DeviceTreeNode *node, const char *name) {
  for (const DeviceTreeProperty *p = node ? node->firstProperty : nullptr; p; p = p->next)
    if (std::strcmp(p->name, name) == 0) return p;
  return nullptr;
}

inline Bytes BytesAt(uint64_t physical, size_t length) {
  const auto *p = static_cast<const uint8_t *>(PhysToPtr(physical));
  return Bytes(p, p + length);
}

// dtdump's view of a record and a flattened tree, through the program itself.
struct DumpRun {
  int status = -1;
  std::string out;
};
inline DumpRun DtDump(const Bytes &record, const Bytes &tree) {
  std::vector<std::string> paths;
  for (const Bytes *bytes : {&record, &tree}) {
    char path[] = "/tmp/bootargs-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    paths.push_back(path);
  }
  const std::string command =
      std::string(DIDA_BINARY_DIR) + "/tools/dtdump --boot-args " + paths[0] + " " + paths[1] + " 2>&1";
  DumpRun run;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  for (const auto &p : paths) std::remove(p.c_str());
  return run;
}

}  // namespace boot_args_test
