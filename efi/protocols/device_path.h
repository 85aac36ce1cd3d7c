// Device-path node header and the node types the loader reads or builds.
#pragma once
#include "efi/efi_types.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // The little-endian size of the whole node, these 4 header bytes included. It is two bytes
  // rather than a UINT16 because nodes follow one another unpadded and may start at odd addresses.
  // A walk adds it to reach the next node, so a value below 4 must end the walk.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// Ends one instance of a multi-instance path, with another following; only subtype 0xFF ends the
// whole path.
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// A subtype has meaning only together with its type: 0x01 is PCI, ACPI or hard drive depending on
// the node.
constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 HW_MEMMAP_DP = 0x03;
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
constexpr UINT8 MSG_IPv4_DP = 0x0C;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  unsigned long long PartitionStart;  // unaligned inside the node
  unsigned long long PartitionSize;
  // SignatureType tells how to read this: a full GUID, or an MBR signature in the first 4 bytes.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} __attribute__((packed));
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

constexpr UINT8 MBR_TYPE_PCAT = 0x01;
constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Placeholder for a string that runs to the node's Length, so sizeof does not give the node's
  // size.
  CHAR16 PathName[1];
} __attribute__((packed));

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 MacAddress[32];
  UINT8 IfType;
} __attribute__((packed));
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

// A messaging vendor node with this GUID carries a RAM-disk image's size (8 bytes after
// the GUID) in the boot device path.
inline constexpr EFI_GUID RAM_DISK_SIZE_NODE_GUID = {
    0x040B07E8, 0x0B9C, 0x427E, {0xB0, 0xD4, 0xA4, 0x66, 0xE6, 0xE5, 0x7A, 0x62}};
