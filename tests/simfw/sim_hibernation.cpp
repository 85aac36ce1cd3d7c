// LocateDevicePath, the controller's keys and the asynchronous block read.
#include "tests/simfw/sim_hibernation.h"

#include <cstring>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

// Bytes 2 and 3 hold the node's whole length, header included, low byte first: 0C 00 is 12.
size_t NodeLength(const uint8_t *node) { return node[2] | node[3] << 8; }
// The top bit of the type is ignored, so 0x7F and 0xFF both match. Subtype 0xFF ends the whole
// path; an end of one instance, with another subtype, does not count.
bool IsEnd(const uint8_t *node) { return (node[0] & 0x7F) == 0x7F && node[1] == 0xFF; }

// Bytes of path that handlePath's nodes (before its end) cover, or 0 when it is no prefix.
size_t PrefixLength(const uint8_t *handlePath, const uint8_t *path) {
  size_t at = 0;
  while (!IsEnd(handlePath + at)) {
    const size_t length = NodeLength(handlePath + at);
    // A node is at least its 4-byte header; a length of 0 would keep the loop in place forever.
    // The lengths are compared before memcmp so that it stays within the node of path.
    if (length < 4 || IsEnd(path + at) || NodeLength(path + at) != length ||
        std::memcmp(handlePath + at, path + at, length) != 0)
      return 0;
    at += length;
  }
  return at;
}

}  // namespace

// Picks the handle whose device path covers the most of the given one, then moves *devicePath past
// the covered part. If a disk matches 30 bytes and its partition 72, the partition wins and the
// remainder starts at byte 72. When nothing matches, both outputs stay unchanged.
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **devicePath,
                                   EFI_HANDLE *device) {
  if (!CheckBootServices("LocateDevicePath")) return EFI_UNSUPPORTED;
  if (!protocol || !devicePath || !*devicePath || !device) return EFI_INVALID_PARAMETER;
  const auto *path = reinterpret_cast<const uint8_t *>(*devicePath);
  Handle *best = nullptr;
  size_t bestLength = 0;
  for (Handle *h : S().handleOrder) {
    const void *handlePath = nullptr;
    bool hasProtocol = false;
    // The two protocols may be installed in either order, so the whole list is scanned before
    // deciding.
    for (const Protocol &p : h->protocols) {
      if (GuidEqual(p.guid, *protocol)) hasProtocol = true;
      if (GuidEqual(p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) handlePath = p.interface;
    }
    if (!hasProtocol || !handlePath) continue;
    const size_t length = PrefixLength(static_cast<const uint8_t *>(handlePath), path);
    // Strictly greater: on a tie the earlier handle stays, and a length of 0, meaning no match, is
    // never chosen.
    if (length > bestLength) {
      best = h;
      bestLength = length;
    }
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path) + bestLength);
  return EFI_SUCCESS;
}

namespace {

struct ControllerKeysRecord {
  CONTROLLER_KEY_PROTOCOL protocol;
  SimControllerKeys model;
};

EFI_STATUS EFIAPI ReadControllerKey(CONTROLLER_KEY_PROTOCOL *self, UINT32 key, UINT32 size, void *buffer) {
  auto &model = reinterpret_cast<ControllerKeysRecord *>(self)->model;
  // Logged before the lookup, so unknown keys show up in the log as well.
  model.reads.push_back(key);
  const auto it = model.values.find(key);
  if (it == model.values.end()) return EFI_NOT_FOUND;
  // A key may be empty, and a caller may ask for none of it: nothing to copy then.
  const size_t n = std::min<size_t>(size, it->second.size());
  if (size) std::memset(buffer, 0, size);
  if (n) std::memcpy(buffer, it->second.data(), n);
  return EFI_SUCCESS;
}

struct AsyncReadRecord {
  ASYNC_BLOCK_READ_PROTOCOL protocol;
  SimAsyncBlockRead model;
  int pollsLeft = 0;
  bool pending = false;
};

EFI_STATUS EFIAPI StartRead(ASYNC_BLOCK_READ_PROTOCOL *self, UINT32, UINT64 lba, UINTN bytes, void *buffer) {
  auto *record = reinterpret_cast<AsyncReadRecord *>(self);
  SimAsyncBlockRead &model = record->model;
  model.reads.push_back({lba, bytes});
  if (EFI_ERROR(model.startStatus)) return model.startStatus;
  // One read at a time: the next can start only after PollRead has finished the pending one.
  if (record->pending) return EFI_NOT_READY;
  const uint64_t offset = lba * model.disk->blockSize;
  // Checking offset first keeps the subtraction from wrapping, and comparing bytes with what
  // remains avoids an overflowing sum.
  if (offset > model.disk->bytes.size() || bytes > model.disk->bytes.size() - offset) return EFI_INVALID_PARAMETER;
  // The data arrives at once; only its completion is delayed until enough polls were made.
  std::memcpy(buffer, model.disk->bytes.data() + offset, bytes);
  record->pending = true;
  record->pollsLeft = model.pollsUntilDone;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PollRead(ASYNC_BLOCK_READ_PROTOCOL *self) {
  auto *record = reinterpret_cast<AsyncReadRecord *>(self);
  ++record->model.polls;
  // With pollsUntilDone at 3, two polls answer EFI_NOT_READY and the third returns pollStatus.
  // Values of 0 and 1 both finish on the first poll, and with nothing pending pollStatus is
  // returned directly.
  if (record->pending && --record->pollsLeft > 0) return EFI_NOT_READY;
  record->pending = false;
  return record->model.pollStatus;
}

}  // namespace
}  // namespace simfw::detail

namespace simfw {

using namespace detail;

SimControllerKeys &InstallControllerKeys() {
  auto *record = Keep(std::make_unique<ControllerKeysRecord>());
  record->protocol.ReadKey = ReadControllerKey;
  InstallProtocol(NewHandle(), CONTROLLER_KEY_PROTOCOL_GUID, &record->protocol);
  return record->model;
}

SimAsyncBlockRead &InstallAsyncBlockRead(SimDisk &disk) {
  auto *record = Keep(std::make_unique<AsyncReadRecord>());
  record->protocol = {StartRead, PollRead};
  // Only the address is kept, so the disk must outlive the protocol, and changes to its bytes show
  // up in later reads.
  record->model.disk = &disk;
  InstallProtocol(disk.whole->handle, ASYNC_BLOCK_READ_PROTOCOL_GUID, &record->protocol);
  return record->model;
}

}  // namespace simfw
