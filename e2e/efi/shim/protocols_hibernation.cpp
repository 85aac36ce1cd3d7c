// What a hibernation resume asks of the platform: the asynchronous block read and the
// platform controller's keys, neither of which OVMF has.
//   protocol asyncblockread        on every whole disk; a read completes on the third poll
//   protocol controllerkeys CODE=HEX ...   values by four-character code, e.g. MSWr=01
// A key not named is not there (EFI_NOT_FOUND). Every read is reported.
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "efi/protocols/block_io.h"
#include "efi/protocols/vendor_hibernate.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

// Two services share this code: a block read that is only recorded when started and carried out
// inside a later poll, and a key table filled from the scenario line before its interface is
// published. For the first, the installer pairs each accepted disk's block I/O with a record of
// its own, and the start and poll calls get back to that record from the interface pointer they
// are handed. The second keeps one global table, which its read call searches by code.
constexpr UINTN kMaxDisks = 8;
constexpr UINTN kPollsPerRead = 3;

// The read is done at the last poll, so the caller really goes on without its bytes.
struct AsyncDisk {
  ASYNC_BLOCK_READ_PROTOCOL protocol;  // first: the interface is the record
  EFI_BLOCK_IO_PROTOCOL *blockIo;
  bool pending;
  UINT32 mediaId;
  UINT64 lba;
  UINTN bytes;
  void *buffer;
  UINTN pollsLeft;
};
constinit AsyncDisk gAsyncDisks[kMaxDisks] = {};

EFI_STATUS EFIAPI StartAsyncRead(ASYNC_BLOCK_READ_PROTOCOL *self, UINT32 mediaId, UINT64 lba, UINTN byteCount,
                                 void *buffer) {
  auto *disk = reinterpret_cast<AsyncDisk *>(self);
  if (!buffer) return EFI_INVALID_PARAMETER;
  // One read at a time per disk: a second start before the completing poll is refused and leaves
  // the recorded request as it was.
  if (disk->pending) return EFI_NOT_READY;
  *disk = {disk->protocol, disk->blockIo, true, mediaId, lba, byteCount, buffer, kPollsPerRead};
  ShimReport("async read started at block %d, %d bytes", static_cast<UINTN>(lba), byteCount);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PollAsyncRead(ASYNC_BLOCK_READ_PROTOCOL *self) {
  auto *disk = reinterpret_cast<AsyncDisk *>(self);
  if (!disk->pending) return EFI_SUCCESS;
  // The count goes from 3 to 2 and then 1, both not ready; the third poll brings it to 0 and falls
  // through to the read.
  if (--disk->pollsLeft) return EFI_NOT_READY;
  // Cleared before the read, so a failing ReadBlocks also ends the request: the caller gets its
  // status and the disk takes a new start.
  disk->pending = false;
  return disk->blockIo->ReadBlocks(disk->blockIo, disk->mediaId, disk->lba, disk->bytes, disk->buffer);
}

constexpr UINTN kMaxKeys = 8;
constexpr UINTN kLargestKey = 32;

struct ControllerKey {
  UINT32 code;
  UINT8 value[kLargestKey];
  UINTN size;
};
struct ShimControllerKeys {
  CONTROLLER_KEY_PROTOCOL protocol;
  ControllerKey keys[kMaxKeys];
  UINTN count;
};
constinit ShimControllerKeys gControllerKeys = {};

void CodeText(UINT32 code, CHAR8 text[5]) {
  // Highest byte first, matching how ParseKey packs the code: 0x4D535772 gives back "MSWr".
  for (UINTN i = 0; i < 4; ++i) text[i] = static_cast<CHAR8>(code >> (24 - 8 * i));
  text[4] = 0;
}

EFI_STATUS EFIAPI ReadControllerKey(CONTROLLER_KEY_PROTOCOL *, UINT32 code, UINT32 size, void *buffer) {
  CHAR8 name[5];
  CodeText(code, name);
  if (!buffer) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < gControllerKeys.count; ++i) {
    const ControllerKey &key = gControllerKeys.keys[i];
    if (key.code != code) continue;
    // Zeroing first means a request longer than the value ends in zeros: a one-byte 01 read with
    // size 4 gives 01 00 00 00. A shorter request gets the leading bytes, also with success.
    MemFill(buffer, 0, size);
    MemCopy(buffer, key.value, key.size < size ? key.size : size);
    ShimReport("controller key %a read, %d bytes", name, size);
    return EFI_SUCCESS;
  }
  ShimReport("controller key %a asked for, not there", name);
  return EFI_NOT_FOUND;
}

int HexDigit(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CODE=HEX: four characters, then whole bytes.
bool ParseKey(const CHAR8 *word, ControllerKey *key) {
  // Six is the code, "=" and one digit, so an empty value stops here, while "MSWr=1" gets past and
  // fails on its odd digit count.
  if (StrLength(word) < 6 || word[4] != '=') return false;
  key->code = 0;
  for (UINTN i = 0; i < 4; ++i) key->code = key->code << 8 | static_cast<UINT8>(word[i]);
  const CHAR8 *hex = word + 5;
  const UINTN digits = StrLength(hex);
  if (digits % 2 || digits / 2 > kLargestKey) return false;
  for (UINTN i = 0; i < digits / 2; ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key->value[i] = static_cast<UINT8>(high << 4 | low);
  }
  key->size = digits / 2;
  return true;
}

}  // namespace

EFI_STATUS InstallAsyncBlockReadProtocol(const CHAR8 *) {
  HandleList handles;
  EFI_STATUS status = HandleListByProtocol(EFI_BLOCK_IO_PROTOCOL_GUID, &handles);
  if (EFI_ERROR(status)) return status;
  UINTN used = 0;
  for (EFI_HANDLE handle : handles) {
    if (used >= kMaxDisks) break;
    EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
    if (EFI_ERROR(ProtocolFromHandle(handle, EFI_BLOCK_IO_PROTOCOL_GUID, &blockIo))) continue;
    // Skipped handles use up no record, since the index moves on only after an install.
    if (!blockIo->Media || blockIo->Media->LogicalPartition || !blockIo->Media->MediaPresent) continue;
    AsyncDisk &disk = gAsyncDisks[used];
    // Filled before it is published, because the installed interface points into this record.
    disk = {{StartAsyncRead, PollAsyncRead}, blockIo, false, 0, 0, 0, nullptr, 0};
    status =
        gBS->InstallProtocolInterface(&handle, &ASYNC_BLOCK_READ_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &disk.protocol);
    if (EFI_ERROR(status)) return status;
    ++used;
  }
  ShimReport("async block read on %d disks", used);
  return EFI_SUCCESS;
}

EFI_STATUS InstallControllerKeysProtocol(const CHAR8 *arguments) {
  gControllerKeys.protocol.ReadKey = ReadControllerKey;
  gControllerKeys.count = 0;
  if (arguments) {
    CHAR8 copy[256];
    StrCopyBounded(copy, arguments, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    CHAR8 *rest = copy;
    while (const CHAR8 *word = NextWord(rest)) {
      if (!*word) continue;
      // The count is tested first, so ParseKey is never given a slot past the end. It writes
      // straight into the first free slot, which stays outside the table until the count goes up.
      if (gControllerKeys.count == kMaxKeys || !ParseKey(word, &gControllerKeys.keys[gControllerKeys.count])) {
        ShimReport("error: controller key \"%a\" is not CODE=HEX (at most %d keys of %d bytes)", word, kMaxKeys,
                   kLargestKey);
        return EFI_INVALID_PARAMETER;
      }
      ++gControllerKeys.count;
    }
  }
  return InstallOnNewHandle(CONTROLLER_KEY_PROTOCOL_GUID, &gControllerKeys.protocol);
}
