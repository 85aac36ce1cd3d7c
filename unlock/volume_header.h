// The encrypted volume's header: 512 bytes on the physical volume, little-endian, whose
// key in the clear is the data key of the wipe-key file.
#pragma once
#include "efi/efi.h"

constexpr UINTN ENCRYPTED_HEADER_SIZE = 512;
constexpr UINT8 ENCRYPTED_HEADER_BLOCK_TYPE = 0x10;
constexpr UINT32 ENCRYPTED_HEADER_SIGNATURE = 0x00005343;          // "CS", 0, 0: no checksum
constexpr UINT32 ENCRYPTED_HEADER_SIGNATURE_CHECKED = 0x00015343;  // "CS", 1, 0
constexpr UINT32 ENCRYPTED_HEADER_CHECKSUM_SEED = 0xFFFFFFFF;
constexpr UINT16 ENCRYPTED_HEADER_AES_XTS = 2;
constexpr UINTN ENCRYPTED_HEADER_CHECKSUM_START = 8;  // the checksum covers bytes 8 to 511

struct EncryptedVolumeHeader {
  UINT32 checksum;      // CRC-32C of bytes 8 to 511, not inverted
  UINT32 checksumSeed;  // the CRC's initial register
  UINT8 unused8[2];
  UINT8 blockType;
  UINT8 mustBeZero;
  UINT8 unused12[76];
  UINT32 signature;
  UINT8 unused92[76];
  UINT16 keyLength;
  UINT16 unused170;
  UINT16 encryptionType;
  UINT16 unused174;
  UINT8 key[336];  // keyLength bytes count
};
static_assert(sizeof(EncryptedVolumeHeader) == ENCRYPTED_HEADER_SIZE);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, checksumSeed) == 4);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, blockType) == 10);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, mustBeZero) == 11);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, signature) == 88);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, keyLength) == 168);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, encryptionType) == 172);
static_assert(__builtin_offsetof(EncryptedVolumeHeader, key) == 176);

// Block type, the zero byte after it, then the signature and (for the checked signature)
// the checksum words.
bool CheckVolumeHeader(const UINT8 header[ENCRYPTED_HEADER_SIZE]);
// The AES-XTS data key of an accepted header: encryption type 2 and a key of 16, 24 or
// 32 bytes, which is all the header's own field can hold for an AES key. False otherwise.
bool VolumeHeaderDataKey(const UINT8 header[ENCRYPTED_HEADER_SIZE], const UINT8 **keyOut, UINT32 *keyLengthOut);
// The header copy in the partition's last block, or, only when that read fails, the one
// at offset 0. Block I/O and Disk I/O missing, or both reads failing: that status.
[[nodiscard]] EFI_STATUS ReadVolumeHeader(EFI_HANDLE physicalVolume, UINT8 header[ENCRYPTED_HEADER_SIZE]);
