// A simple file system over an in-memory tree, with folders, times and EFI_FILE_INFO.
// Names compare without case, as on the FAT volumes real firmware reads.
#include <cstring>
#include <stdexcept>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

// State behind one open handle: FileOpen and OpenVolume hand out the address of protocol, and each
// callback casts it back to reach the other fields. Every open gets its own record, so two handles
// on one file keep separate positions.
struct OpenFile {
  EFI_FILE_PROTOCOL protocol;  // first, so the protocol pointer is the record's address
  SimVolume *volume;
  SimFile *file;
  std::vector<SimFile *> trail;  // the folders from the root down to file, file last
  uint64_t position = 0;
  // Counts the children already returned. FileSetPosition(0) rewinds it, and files leave it
  // unused.
  size_t listIndex = 0;  // next child for folder reads
};

// Empty parts are dropped, so leading, doubled and trailing separators vanish: u"\\EFI\\\\BOOT\\"
// gives EFI and BOOT, and u"\\" gives an empty list, which callers take as the starting folder
// itself.
std::vector<std::u16string> Split(const std::u16string &path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Declared ahead because FileOpen calls it while its own definition fills the protocol with
// FileOpen.
EFI_FILE_PROTOCOL *NewOpenFile(SimVolume *volume, std::vector<SimFile *> trail);

// Reading, reading and writing, or creating: real firmware refuses every other mode.
bool KnownOpenMode(UINT64 mode) {
  return mode == EFI_FILE_MODE_READ || mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) ||
         mode == (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode, UINT64) {
  // An empty name opens nothing, and ".." cannot leave the root.
  if (!out || !name || !*name || !KnownOpenMode(mode)) return EFI_INVALID_PARAMETER;
  auto *of = reinterpret_cast<OpenFile *>(self);
  // The volume is read-only. The mode was checked first, so WRITE without READ is an invalid
  // parameter, while READ with WRITE is a known mode and ends here.
  if (mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) return EFI_WRITE_PROTECTED;
  std::u16string path(name);
  // FAT file systems of real firmware take only '\\' as the separator and refuse '/'.
  if (path.find(u'/') != std::u16string::npos) return EFI_INVALID_PARAMETER;
  const bool fromRoot = path[0] == u'\\';
  // The walk edits a copy of the trail, so a failed open leaves the caller's handle as it was.
  // From \EFI\BOOT, the name "..\x.efi" pops BOOT and then looks for x.efi in EFI.
  std::vector<SimFile *> trail = fromRoot ? std::vector<SimFile *>{&of->volume->root} : of->trail;
  for (const auto &part : Split(path)) {
    if (part == u".") continue;
    if (part == u"..") {
      // A trail of one entry is the root, which has no parent. Popping it would leave trail.back()
      // without an element.
      if (trail.size() == 1) return EFI_INVALID_PARAMETER;
      trail.pop_back();
      continue;
    }
    SimFile *cur = trail.back();
    if (!cur->folder) return EFI_NOT_FOUND;
    // Children are keyed by the folded name, so the lookup must fold too; the spelling given at
    // creation stays in SimFile::name.
    auto it = cur->children.find(Fold(part));
    if (it == cur->children.end()) return EFI_NOT_FOUND;
    trail.push_back(it->second.get());
  }
  *out = NewOpenFile(of->volume, std::move(trail));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *self) {
  auto *of = reinterpret_cast<OpenFile *>(self);
  --of->volume->openFiles;
  // Dropping the map entry releases the ownership taken in NewOpenFile, so of must not be used
  // after this line; that is why the volume's count is lowered first.
  S().openFileRecords.erase(of);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *self) {
  // The handle is closed even though nothing is deleted. The warning status tells the caller that
  // the file remains, and self is no longer usable.
  FileClose(self);
  return EFI_WARN_DELETE_FAILURE;
}

// Returns the size the record needs, and writes only if capacity covers all of it. Callers detect
// a short buffer by comparing the result with their own size. The name's terminator is counted:
// "a.txt" takes 80 + 6 * 2 = 92 bytes.
UINTN FillInfo(const SimFile &f, void *buffer, UINTN capacity) {
  const UINTN needed = __builtin_offsetof(EFI_FILE_INFO, FileName) + (f.name.size() + 1) * sizeof(CHAR16);
  if (capacity < needed) return needed;
  auto *info = static_cast<EFI_FILE_INFO *>(buffer);
  std::memset(info, 0, needed);
  info->Size = needed;
  info->FileSize = f.data.size();
  // Rounded up to whole 512-byte units: 513 bytes of data give 1024, 512 give 512 and an empty
  // file gives 0.
  info->PhysicalSize = (f.data.size() + 511) / 512 * 512;
  info->CreateTime = f.created;
  info->LastAccessTime = f.accessed;
  info->ModificationTime = f.modified;
  info->Attribute = (f.folder ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | f.attributes;
  std::memcpy(info->FileName, f.name.c_str(), (f.name.size() + 1) * sizeof(CHAR16));
  return needed;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  auto *of = reinterpret_cast<OpenFile *>(self);
  // A folder read returns one EFI_FILE_INFO per call. The end of the listing is success with a
  // size of 0, as for a file read at its end.
  if (of->file->folder) {
    if (of->listIndex >= of->file->children.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    auto it = of->file->children.begin();
    std::advance(it, of->listIndex);
    const UINTN needed = FillInfo(*it->second, buffer, *size);
    // listIndex is not advanced here, so a retry with a larger buffer gets the same entry instead
    // of skipping it.
    if (needed > *size) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = needed;
    ++of->listIndex;
    return EFI_SUCCESS;
  }
  // Logged before any failure is answered, so tests see the requested size of failed reads too.
  of->volume->reads.push_back(*size);
  if (EFI_ERROR(of->file->readError)) return of->file->readError;
  const auto &data = of->file->data;
  // Being exactly at the end is allowed and reads 0 bytes; only a position beyond it fails. The
  // check also keeps the subtraction below from wrapping.
  if (of->position > data.size()) return EFI_DEVICE_ERROR;
  // A short read is a success: with 10 bytes of data, position 8 and 4 requested, n is 2 and the
  // position becomes 10.
  const UINTN n = static_cast<UINTN>(std::min<uint64_t>(*size, data.size() - of->position));
  if (n && !buffer) return EFI_INVALID_PARAMETER;
  if (n) std::memcpy(buffer, data.data() + of->position, n);
  of->position += n;
  *size = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *, UINTN *, void *) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position) {
  auto *of = reinterpret_cast<OpenFile *>(self);
  if (of->file->folder) return EFI_UNSUPPORTED;
  *position = of->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
  auto *of = reinterpret_cast<OpenFile *>(self);
  if (of->file->folder) {
    // Rewinding is the only seek a folder accepts.
    if (position) return EFI_UNSUPPORTED;
    of->listIndex = 0;
    return EFI_SUCCESS;
  }
  // All ones means the end of the file. Other values are stored unchecked, so a position past the
  // end is reported by the next FileRead, not here.
  of->position = position == ~0ull ? of->file->data.size() : position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
  if (!type || !size) return EFI_INVALID_PARAMETER;
  if (!GuidEqual(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  auto *of = reinterpret_cast<OpenFile *>(self);
  // A null buffer is passed with capacity 0, which makes FillInfo return the size without writing.
  const UINTN needed = FillInfo(*of->file, buffer, buffer ? *size : 0);
  if (needed > *size || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, void *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

EFI_FILE_PROTOCOL *NewOpenFile(SimVolume *volume, std::vector<SimFile *> trail) {
  auto owned = std::make_shared<OpenFile>();
  OpenFile *of = owned.get();
  // The map owns the record until FileClose erases it. The raw pointer is taken before the move,
  // as owned is empty afterwards.
  S().openFileRecords[of] = std::move(owned);
  of->protocol = {0x00010000,      FileOpen,        FileClose,   FileDelete,  FileRead, FileWrite,
                  FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo, FileFlush};
  of->volume = volume;
  // Must come before the trail is moved away, and needs a trail with at least one entry.
  of->file = trail.back();
  of->trail = std::move(trail);
  ++volume->openFiles;
  return &of->protocol;
}

// protocol stays first, since OpenVolume casts the protocol pointer back to this record.
struct VolumeProtocol {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
  SimVolume *volume;
};

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
  if (!root) return EFI_INVALID_PARAMETER;
  auto *vp = reinterpret_cast<VolumeProtocol *>(self);
  *root = NewOpenFile(vp->volume, {&vp->volume->root});
  return EFI_SUCCESS;
}

// Test paths are UTF-8, as the loader's own paths are.
std::u16string FromUtf8(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    // The lead byte fixes the length, and the lines below strip its marker bits and append six
    // bits per following byte: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    if (i + length > text.size()) throw std::invalid_argument("simfw: a path with a cut UTF-8 sequence");
    uint32_t unit = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
    for (size_t k = 1; k < length; ++k) unit = (unit << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    out += static_cast<char16_t>(unit);
    i += length;
  }
  return out;
}

// Walks to path and creates whatever is missing on the way. Missing parents become folders; the
// last part becomes one only if lastIsFolder is set. Entries that exist keep their name and kind,
// and an empty path yields the root.
SimFile &Descend(SimFile &root, const std::string &path, bool lastIsFolder) {
  auto parts = Split(FromUtf8(path));
  if (parts.empty()) return root;
  SimFile *cur = &root;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto &slot = cur->children[Fold(parts[i])];
    if (!slot) {
      slot = std::make_unique<SimFile>();
      slot->name = parts[i];
      slot->folder = i + 1 < parts.size() || lastIsFolder;
    }
    cur = slot.get();
  }
  return *cur;
}

}  // namespace

// Only the first volume with this handle is searched. Unlike FileOpen, "." and ".." get no special
// treatment, and a path that ends at a folder, the root included, does not count as a file.
bool VolumeHoldsFile(EFI_HANDLE device, const std::u16string &path) {
  for (SimVolume &v : S().volumes) {
    if (v.handle != device) continue;
    const SimFile *cur = &v.root;
    for (const auto &part : Split(path)) {
      if (!cur->folder) return false;
      auto it = cur->children.find(Fold(part));
      if (it == cur->children.end()) return false;
      cur = it->second.get();
    }
    return !cur->folder;
  }
  return false;
}

}  // namespace simfw::detail

namespace simfw {

SimFile &SimVolume::AddFile(const std::string &path, const Bytes &data, const EFI_TIME &modified) {
  SimFile &f = detail::Descend(root, path, false);
  // Descend leaves an existing entry's kind alone, so it is set here. Adding the same path again
  // replaces data and times but keeps the first spelling of the name.
  f.folder = false;
  f.data = data;
  f.modified = f.created = f.accessed = modified;
  return f;
}

SimFile &SimVolume::AddFolder(const std::string &path) { return detail::Descend(root, path, true); }

SimVolume &AddVolumeOn(EFI_HANDLE handle) {
  auto &s = detail::S();
  s.volumes.emplace_back();
  SimVolume &v = s.volumes.back();
  // FileOpen and VolumeHoldsFile look up children only in entries marked as folders, so nothing on
  // the volume would be found without this.
  v.root.folder = true;
  v.handle = handle;
  auto vp = std::make_unique<detail::VolumeProtocol>();
  vp->protocol = {0x00010000, detail::OpenVolume};
  // The protocol record keeps this address, and the caller gets a reference to the same object, so
  // s.volumes must not move its elements when more volumes are added.
  vp->volume = &v;
  InstallProtocol(v.handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Keep(std::move(vp))->protocol);
  return v;
}

SimVolume &AddVolume(const Bytes &devicePath) {
  EFI_HANDLE handle = NewHandle();
  InstallProtocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, KeepBytes(devicePath));
  return AddVolumeOn(handle);
}

}  // namespace simfw
