// Finding and accepting the encrypted volume's header.
#include "unlock/volume_header.h"

#include "crypto/crc32.h"
#include "crypto/wipe.h"
#include "efi/protocols/block_io.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

// Fields are read bytewise: a header may sit anywhere in a caller's buffer.
UINT32 LoadWord(const UINT8 *bytes, UINTN offset) {
  UINT32 word;
  MemCopy(&word, bytes + offset, sizeof word);
  return word;
}

UINT16 LoadHalf(const UINT8 *bytes, UINTN offset) {
  UINT16 half;
  MemCopy(&half, bytes + offset, sizeof half);
  return half;
}

template <typename T>
EFI_STATUS HandleInterface(EFI_HANDLE handle, const EFI_GUID &guid, T **interfaceOut) {
  *interfaceOut = nullptr;
  if (!gBS) return EFI_NOT_READY;
  EFI_STATUS status = ProtocolFromHandle(handle, guid, interfaceOut);
  if (EFI_ERROR(status)) return status;
  return *interfaceOut ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The header from whole blocks, the last block first and block 0 as the fall-back, as
// through disk I/O. The block buffer honours the medium's alignment.
EFI_STATUS ReadHeaderThroughBlocks(EFI_BLOCK_IO_PROTOCOL *block, UINT8 *header) {
  const EFI_BLOCK_IO_MEDIA &media = *block->Media;
  if (media.BlockSize == 0) return EFI_DEVICE_ERROR;
  const UINTN blocks = (ENCRYPTED_HEADER_SIZE + media.BlockSize - 1) / media.BlockSize;
  const UINTN bytes = blocks * media.BlockSize;
  const UINTN align = media.IoAlign > 1 ? media.IoAlign : 1;
  PoolPtr<UINT8> buffer = PoolPtr<UINT8>::Allocate(bytes + align - 1);
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  auto *aligned = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(buffer.Get()) + align - 1) & ~(align - 1));
  ScopeExit wipe([&] { SecureWipe(buffer.Get(), bytes + align - 1); });
  EFI_STATUS status = block->ReadBlocks(block, media.MediaId, media.LastBlock, bytes, aligned);
  if (EFI_ERROR(status)) status = block->ReadBlocks(block, media.MediaId, 0, bytes, aligned);
  if (EFI_ERROR(status)) return status;
  MemCopy(header, aligned, ENCRYPTED_HEADER_SIZE);
  return EFI_SUCCESS;
}

}  // namespace

bool CheckVolumeHeader(const UINT8 header[ENCRYPTED_HEADER_SIZE]) {
  if (!header) return false;
  if (header[__builtin_offsetof(EncryptedVolumeHeader, blockType)] != ENCRYPTED_HEADER_BLOCK_TYPE) return false;
  if (header[__builtin_offsetof(EncryptedVolumeHeader, mustBeZero)] != 0) return false;
  const UINT32 signature = LoadWord(header, __builtin_offsetof(EncryptedVolumeHeader, signature));
  if (signature == ENCRYPTED_HEADER_SIGNATURE) return true;
  if (signature != ENCRYPTED_HEADER_SIGNATURE_CHECKED) return false;
  const UINT32 checksum = LoadWord(header, __builtin_offsetof(EncryptedVolumeHeader, checksum));
  const UINT32 seed = LoadWord(header, __builtin_offsetof(EncryptedVolumeHeader, checksumSeed));
  return seed == ENCRYPTED_HEADER_CHECKSUM_SEED &&
         checksum == Crc32c(header + ENCRYPTED_HEADER_CHECKSUM_START,
                            ENCRYPTED_HEADER_SIZE - ENCRYPTED_HEADER_CHECKSUM_START, ENCRYPTED_HEADER_CHECKSUM_SEED);
}

bool VolumeHeaderDataKey(const UINT8 header[ENCRYPTED_HEADER_SIZE], const UINT8 **keyOut, UINT32 *keyLengthOut) {
  *keyOut = nullptr;
  *keyLengthOut = 0;
  const UINT16 type = LoadHalf(header, __builtin_offsetof(EncryptedVolumeHeader, encryptionType));
  const UINT16 length = LoadHalf(header, __builtin_offsetof(EncryptedVolumeHeader, keyLength));
  if (type != ENCRYPTED_HEADER_AES_XTS) return false;
  if (length != 16 && length != 24 && length != 32) return false;
  *keyOut = header + __builtin_offsetof(EncryptedVolumeHeader, key);
  *keyLengthOut = length;
  return true;
}

EFI_STATUS ReadVolumeHeader(EFI_HANDLE physicalVolume, UINT8 header[ENCRYPTED_HEADER_SIZE]) {
  EFI_BLOCK_IO_PROTOCOL *block = nullptr;
  EFI_STATUS status = HandleInterface(physicalVolume, EFI_BLOCK_IO_PROTOCOL_GUID, &block);
  if (EFI_ERROR(status)) return status;
  EFI_DISK_IO_PROTOCOL *disk = nullptr;
  status = HandleInterface(physicalVolume, EFI_DISK_IO_PROTOCOL_GUID, &disk);
  if (!block->Media) return EFI_NO_MEDIA;
  // Not every firmware puts disk I/O on a partition: block I/O alone reads the same bytes.
  if (EFI_ERROR(status)) return ReadHeaderThroughBlocks(block, header);

  const UINT32 mediaId = block->Media->MediaId;
  // The last block holds a copy of the header; the first copy is only the fall-back for
  // a medium whose end cannot be read.
  const UINT64 lastBlockOffset = static_cast<UINT64>(block->Media->LastBlock) * block->Media->BlockSize;
  status = disk->ReadDisk(disk, mediaId, lastBlockOffset, ENCRYPTED_HEADER_SIZE, header);
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  return disk->ReadDisk(disk, mediaId, 0, ENCRYPTED_HEADER_SIZE, header);
}
