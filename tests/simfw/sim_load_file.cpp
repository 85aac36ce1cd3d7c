// A network boot device: the load-file protocol serving files named by file-path nodes.
#include <cstring>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

struct LoadFileRecord {
  EFI_LOAD_FILE_PROTOCOL protocol;  // first, so the protocol pointer is the record's address
  SimLoadFileDevice *device;
};

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The text of the path's file-path nodes, joined with separators, folded and without
// leading separators, as the device's table keys are.
std::u16string FileKey(std::u16string text) {
  for (auto &c : text)
    if (c == u'/') c = u'\\';
  size_t start = 0;
  while (start < text.size() && IsSeparator(text[start])) ++start;
  return Fold(text.substr(start));
}

// Returns the text as the nodes spell it, not folded, so that the call record shows what the
// caller asked for; FileKey folds it for the lookup.
std::u16string FileText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  std::u16string text;
  const auto *node = reinterpret_cast<const uint8_t *>(path);
  for (;;) {
    // The node's length is stored low byte first and includes its four header bytes.
    const size_t length = node[2] | (node[3] << 8);
    if ((node[0] & 0x7F) == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    // A length below the header's size would not move past the node, and zero would loop for ever.
    if (length < 4) break;
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_FILEPATH_DP) {
      std::u16string part;
      // A length of 10 holds three units, at bytes 4 to 9; an odd last byte is ignored.
      for (size_t i = 4; i + 1 < length; i += 2) {
        const char16_t unit = static_cast<char16_t>(node[i] | (node[i + 1] << 8));
        if (!unit) break;
        part += unit;
      }
      // Nodes "EFI" and "boot.efi" give "EFI\boot.efi"; nothing is added where either side already
      // has a separator.
      if (!text.empty() && !part.empty() && !IsSeparator(text.back()) && !IsSeparator(part.front())) text += u'\\';
      text += part;
    }
    node += length;
  }
  return text;
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *filePath, BOOLEAN, UINTN *bufferSize,
                           void *buffer) {
  if (!CheckBootServices("LoadFile")) return EFI_UNSUPPORTED;
  SimLoadFileDevice &device = *reinterpret_cast<LoadFileRecord *>(self)->device;
  if (!bufferSize || !filePath) return EFI_INVALID_PARAMETER;
  const std::u16string text = FileText(filePath);
  // Takes the size as the caller passed it, before the branches below overwrite it.
  SimLoadFileCall call{text, buffer != nullptr, *bufferSize, EFI_SUCCESS};
  auto found = device.files.find(FileKey(text));
  if (found == device.files.end()) {
    call.status = EFI_NOT_FOUND;
  } else if (!buffer || *bufferSize < found->second.size()) {
    *bufferSize = found->second.size();
    call.status = EFI_BUFFER_TOO_SMALL;
  } else if (EFI_ERROR(device.transferError)) {
    // Reached only with a large enough buffer, so asking for the size still works on a device set
    // to fail its transfers.
    call.status = device.transferError;
  } else {
    // A 100-byte file with shortBy 30 delivers 70 bytes and still succeeds; the minimum keeps a
    // larger shortBy from going below zero.
    const size_t delivered = found->second.size() - std::min(device.shortBy, found->second.size());
    std::memcpy(buffer, found->second.data(), delivered);
    *bufferSize = delivered;
  }
  // Calls refused for a null argument returned earlier and leave no record.
  device.calls.push_back(call);
  return call.status;
}

}  // namespace
}  // namespace simfw::detail

namespace simfw {

void SimLoadFileDevice::AddFile(const std::string &path, const Bytes &data) {
  // Stored under the same key the lookup computes; a second file with an equal key replaces the
  // first.
  files[detail::FileKey(Wide(path))] = data;
}

size_t SimLoadFileDevice::Transfers() const {
  size_t n = 0;
  // Adds one for each successful call with a buffer, so size queries and failures do not count.
  for (const auto &call : calls) n += call.withBuffer && call.status == EFI_SUCCESS;
  return n;
}

SimLoadFileDevice &AddLoadFileDevice(const Bytes &devicePath) {
  auto *device = Keep(std::make_unique<SimLoadFileDevice>());
  auto *record = Keep(std::make_unique<detail::LoadFileRecord>());
  // The record is complete before it is installed, as LoadFile goes from the protocol pointer
  // straight to the device.
  record->protocol = {detail::LoadFile};
  record->device = device;
  device->handle = NewHandle();
  device->protocol = &record->protocol;
  InstallProtocol(device->handle, EFI_LOAD_FILE_PROTOCOL_GUID, &record->protocol);
  // Goes on the same handle as the load-file protocol, so that the path found there describes this
  // device.
  InstallProtocol(device->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, KeepBytes(devicePath));
  return *device;
}

}  // namespace simfw
