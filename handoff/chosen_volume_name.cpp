// The root volume's UUID text: derived from the identifier in the root file system's
// volume header (a name-based UUID), or the GPT partition's own GUID.
#include "crypto/md5.h"
#include "efi/protocols/block_io.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/format.h"
#include "firmware/protocol_lookup.h"
#include "handoff/boot_args.h"

namespace {

constexpr UINT64 kVolumeHeaderOffset = 1024;
constexpr UINTN kVolumeHeaderSize = 512;
constexpr UINTN kWrapperBlockSizeOffset = 0x14;    // 32-bit
constexpr UINTN kWrapperFirstSectorOffset = 0x1C;  // 16-bit, in 512-byte sectors
constexpr UINTN kWrapperEmbeddedSignature = 0x7C;
constexpr UINTN kWrapperEmbeddedStartOffset = 0x7E;  // 16-bit, in allocation blocks
constexpr UINTN kVolumeIdentifierOffset = 0x68;
constexpr UINTN kVolumeIdentifierSize = 8;

// The namespace of the UUIDs the kernel derives from volume identifiers.
constexpr UINT8 kVolumeUuidNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                            0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// The volume header's numbers are big-endian.
UINT32 Be16(const UINT8 *p) { return (static_cast<UINT32>(p[0]) << 8) | p[1]; }
UINT32 Be32(const UINT8 *p) { return (Be16(p) << 16) | Be16(p + 2); }

bool StartsWith(const UINT8 *p, CHAR8 a, CHAR8 b) {
  return p[0] == static_cast<UINT8>(a) && p[1] == static_cast<UINT8>(b);
}

template <typename T>
T *HandleInterface(EFI_HANDLE handle, const EFI_GUID &guid) {
  T *interface = nullptr;
  if (!gBS || EFI_ERROR(ProtocolFromHandle(handle, guid, &interface))) return nullptr;
  return interface;
}

// The 36-character form: groups of 4, 2, 2, 2 and 6 bytes in order, in uppercase.
CHAR8 *WriteUuidText(const UINT8 uuid[16], CHAR8 *buffer) {
  constexpr CHAR8 kDigits[] = "0123456789ABCDEF";
  UINTN at = 0;
  for (UINTN i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buffer[at++] = '-';
    buffer[at++] = kDigits[uuid[i] >> 4];
    buffer[at++] = kDigits[uuid[i] & 0xF];
  }
  buffer[at] = 0;
  return buffer;
}

}  // namespace

CHAR8 *VolumeUuidText(EFI_HANDLE bootDeviceHandle, CHAR8 *buffer, UINTN size) {
  if (!buffer || size < kRootUuidTextSize) return nullptr;
  auto *block = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(bootDeviceHandle, EFI_BLOCK_IO_PROTOCOL_GUID);
  auto *disk = HandleInterface<EFI_DISK_IO_PROTOCOL>(bootDeviceHandle, EFI_DISK_IO_PROTOCOL_GUID);
  if (!block || !disk || !block->Media) return nullptr;
  const UINT32 mediaId = block->Media->MediaId;

  UINT8 header[kVolumeHeaderSize];
  if (EFI_ERROR(disk->ReadDisk(disk, mediaId, kVolumeHeaderOffset, sizeof header, header))) return nullptr;
  if (StartsWith(header, 'B', 'D') && StartsWith(header + kWrapperEmbeddedSignature, 'H', '+')) {
    // A wrapper volume: the real one is embedded at an allocation block of the wrapper.
    const UINT64 embedded =
        static_cast<UINT64>(Be16(header + kWrapperFirstSectorOffset)) * 512 + kVolumeHeaderOffset +
        static_cast<UINT64>(Be16(header + kWrapperEmbeddedStartOffset)) * Be32(header + kWrapperBlockSizeOffset);
    if (EFI_ERROR(disk->ReadDisk(disk, mediaId, embedded, sizeof header, header))) return nullptr;
  }
  if (!StartsWith(header, 'H', '+') && !StartsWith(header, 'H', 'X')) return nullptr;

  Md5Context md5;
  UINT8 uuid[kMd5DigestSize];
  Md5Begin(&md5);
  Md5Add(&md5, kVolumeUuidNamespace, sizeof kVolumeUuidNamespace);
  Md5Add(&md5, header + kVolumeIdentifierOffset, kVolumeIdentifierSize);
  Md5End(uuid, &md5);
  uuid[6] = static_cast<UINT8>((uuid[6] & 0x0F) | 0x30);  // version 3: name-based, MD5
  uuid[8] = static_cast<UINT8>((uuid[8] & 0x3F) | 0x80);  // the standard variant
  return WriteUuidText(uuid, buffer);
}

CHAR8 *PartitionGuidText(EFI_HANDLE bootDeviceHandle, CHAR8 *buffer, UINTN size) {
  if (!buffer || size < kRootUuidTextSize) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *node =
      DevicePathFindNode(GetHandleDevicePath(bootDeviceHandle), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  if (!node || DevicePathNodeLength(node) < sizeof(HARDDRIVE_DEVICE_PATH)) return nullptr;
  const auto *drive = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(node);
  if (drive->MBRType != MBR_TYPE_EFI_PARTITION_TABLE_HEADER || drive->SignatureType != SIGNATURE_TYPE_GUID)
    return nullptr;
  const UINT8 *g = drive->Signature;
  const UINT32 data1 = g[0] | (g[1] << 8) | (g[2] << 16) | (static_cast<UINT32>(g[3]) << 24);
  const UINT32 data2 = g[4] | (g[5] << 8);
  const UINT32 data3 = g[6] | (g[7] << 8);
  FormatString(buffer, kRootUuidTextSize, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, g[8],
               g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buffer;
}
