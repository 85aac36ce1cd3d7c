// The extensions folder scan over an arbitrary simulated volume: folders and files under the
// two extensions folders, bundle and plug-in folders with or without Contents, Info.plist
// texts (well formed with arbitrary values, or arbitrary bytes) and executables, then
// selection and placement. Every file is closed again, and once the records and the tree
// are freed only the property-list node blocks stay with the pool.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "efi/efi_guids.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "handoff/chosen.h"
#include "devicetree/device_tree.h"
#include "loader/extensions.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"

namespace {

size_t LivePoolRecords() {
  size_t n = 0;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) n += r->poolPointer != nullptr;
  return n;
}

// A name for a folder entry: mostly the names the scan looks for, sometimes anything
// (printable, without a separator, which the volume reads as structure), sometimes very long.
std::string EntryName(FuzzedDataProvider &in, const std::vector<std::string> &identifiers) {
  static const char *const kNames[] = {"Info.plist", "Contents", "PlugIns", "Binary", "A.kext",
                                       "B.kext",     "c.KEXT",   ".kext",   "kext"};
  std::string name;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      name = kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
      break;
    case 1:
      name = in.ConsumeRandomLengthString(24) + ".kext";
      break;
    case 2:
      name = identifiers.empty() ? "exe" : identifiers[in.ConsumeIntegralInRange<size_t>(0, identifiers.size() - 1)];
      break;
    case 3:
      name = std::string(in.ConsumeIntegralInRange<size_t>(400, 700), 'n') + ".kext";
      break;
    default:
      name = in.ConsumeRandomLengthString(40);
      break;
  }
  std::string clean;
  for (char c : name)
    if (c >= 0x20 && c < 0x7F && c != '\\') clean += c;
  return clean.empty() ? "x" : clean;
}

std::string InfoPlist(FuzzedDataProvider &in, std::vector<std::string> &identifiers) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(600);
  static const char *const kRequired[] = {"Root", "Local-Root", "Safe Boot", "Network-Root", "Console", ""};
  std::string identifier = "com.example." + in.ConsumeRandomLengthString(12);
  identifiers.push_back(identifier);
  std::string text = "<plist><dict><key>CFBundleIdentifier</key><string>" + identifier + "</string>";
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1:
      text += "<key>OSBundleRequired</key><integer>1</integer>";
      break;
    default:
      text += std::string("<key>OSBundleRequired</key><string>") +
              kRequired[in.ConsumeIntegralInRange<size_t>(0, std::size(kRequired) - 1)] + "</string>";
  }
  if (in.ConsumeBool())
    text += "<key>CFBundleExecutable</key><string>" + in.ConsumeRandomLengthString(16) + "</string>";
  if (in.ConsumeBool()) {
    text += "<key>OSBundleLibraries</key><dict>";
    for (int i = in.ConsumeIntegralInRange<int>(0, 4); i > 0; --i) {
      const std::string library = identifiers.empty() || in.ConsumeBool()
                                      ? in.ConsumeRandomLengthString(16)
                                      : identifiers[in.ConsumeIntegralInRange<size_t>(0, identifiers.size() - 1)];
      text += "<key>" + library + "</key><string>1.0</string>";
    }
    text += "</dict>";
  }
  return text + "</dict></plist>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x8000) return 0;
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());

  // Folders to put entries in: the two extensions folders, then every folder made so far.
  std::vector<std::string> folders = {"System\\Library\\Extensions"};
  if (in.ConsumeBool()) folders.push_back("Library\\Extensions");
  for (const std::string &folder : folders) volume.AddFolder(folder);
  std::vector<std::string> identifiers;
  for (int entries = 0; entries < 48 && in.remaining_bytes() > 0; ++entries) {
    const std::string parent = folders[in.ConsumeIntegralInRange<size_t>(0, folders.size() - 1)];
    const std::string path = parent + "\\" + EntryName(in, identifiers);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1:
        volume.AddFolder(path);
        folders.push_back(path);
        break;
      case 2: {
        const std::string text = InfoPlist(in, identifiers);
        volume.AddFile(parent + "\\Info.plist", simfw::Bytes(text.begin(), text.end()));
        break;
      }
      default: {
        simfw::SimFile &file =
            volume.AddFile(path, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300)));
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) file.readError = EFI_DEVICE_ERROR;
        break;
      }
    }
  }

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (gBS->HandleProtocol(volume.handle, const_cast<EFI_GUID *>(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                          reinterpret_cast<void **>(&fs)) != EFI_SUCCESS)
    __builtin_trap();
  EFI_FILE_PROTOCOL *root = nullptr;
  if (fs->OpenVolume(fs, &root) != EFI_SUCCESS) __builtin_trap();
  FileSetBootVolume({root, nullptr});
  const size_t poolBefore = LivePoolRecords();
  const size_t nodeBlocksBefore = PlistGetPoolStats().nodeBlocks;
  if (DeviceTreeInitialize() != EFI_SUCCESS) __builtin_trap();
  ChosenSetMemoryMapNode(DeviceTreeFindNode("/chosen/memory-map", true));
  // The driver blocks go above a placed kernel, as on a real boot.
  UINT64 kernelSize = 0x3000, kernelVirtual = 0xFFFFFF8000200000ULL;
  if (KernelMemoryAlloc(&kernelSize, &kernelVirtual) != 0x200000) __builtin_trap();

  if (LoadKernelExtensions() != EFI_SUCCESS) __builtin_trap();

  ExtensionRecord *records = ExtensionList();
  for (ExtensionRecord *r = records; r;) {
    ExtensionRecord *next = r->next;
    if (!r->plist || !r->plistText || r->state > kExtensionExamined) __builtin_trap();
    ExtensionRecordFree(r);
    r = next;
  }
  DeviceTreeReset();
  FileSetBootVolume({});
  root->Close(root);
  if (volume.openFiles != 0) __builtin_trap();
  const PlistPoolStats plist = PlistGetPoolStats();
  if (plist.nodesInUse != 0 || plist.internedTexts != 0) __builtin_trap();
  if (LivePoolRecords() != poolBefore + (plist.nodeBlocks - nodeBlocksBefore)) __builtin_trap();
  return 0;
}
