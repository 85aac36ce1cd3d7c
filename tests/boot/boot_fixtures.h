// Inputs the boot-control tests share: texts, configuration files, disks with volumes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "efi/efi.h"
#include "firmware/device_path.h"
#include "tests/simfw/simfw.h"

namespace boot_fixtures {

inline simfw::Bytes Text(const std::string &s) { return simfw::Bytes(s.begin(), s.end()); }

// A configuration property list of string values, as a plist writer lays it out.
inline simfw::Bytes ConfigPlist(const std::vector<std::pair<std::string, std::string>> &strings) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Dadoz//DTD PLIST 1.0//EN\" \"about:blank\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto &[key, value] : strings) xml += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
  xml += "</dict>\n</plist>\n";
  return Text(xml);
}

inline EFI_DEVICE_PATH_PROTOCOL *KeepPath(const simfw::Bytes &bytes) {
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(simfw::KeepBytes(bytes));
}

inline EFI_DEVICE_PATH_PROTOCOL *FilePath(const std::u16string &path) {
  return KeepPath(simfw::DevicePathBuilder().File(path).End());
}

// A GPT disk whose partitions (numbered from 1) each carry a volume.
struct GptDiskWithVolumes {
  simfw::SimDisk *disk;
  std::vector<simfw::SimVolume *> volumes;  // volumes[i] is on partition i + 1
  const EFI_DEVICE_PATH_PROTOCOL *PartitionPath(size_t number) const {
    return GetHandleDevicePath(disk->partitions.at(number - 1)->handle);
  }
};

inline GptDiskWithVolumes AddGptDisk(size_t partitions, uint8_t pciDevice = 0x1F) {
  GptDiskWithVolumes result;
  result.disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(2, pciDevice).End(), 4096);
  for (size_t i = 0; i < partitions; ++i) {
    simfw::GptPartition partition{};
    partition.typeGuid[0] = 0xAF;
    partition.uniqueGuid[0] = static_cast<uint8_t>(0x10 * pciDevice + i + 1);
    partition.firstLba = 64 + 512 * i;
    partition.lastLba = partition.firstLba + 511;
    partition.name = u"part";
    simfw::SimBlockDevice &device = result.disk->AddPartition(partition);
    result.volumes.push_back(&simfw::AddVolumeOn(device.handle));
  }
  return result;
}

}  // namespace boot_fixtures
